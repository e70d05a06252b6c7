/*
 * Maps URL schemes to handlers and keeps a two-way link between them: the center lists scheme and
 * handler pairs, and each handler lists the centers it is registered with. Whichever of the two is
 * destroyed first removes itself from the other. A lookup parses the scheme by hand and returns
 * the handler registered for it. Registering a second handler for a scheme that already has one
 * fails.
 */
#include "KRURLHandlingCenter.h"

#include <algorithm>
#include <cctype>

VNURLHandler::~VNURLHandler()
{
    // Copied: unregistering edits the list.
    const std::vector<KRURLHandlingCenter*> centers = m_centers;
    for (KRURLHandlingCenter* center : centers)
        center->unregisterURLHandler(this);
}

KRURLHandlingCenter& KRURLHandlingCenter::defaultCenter()
{
    static KRURLHandlingCenter* center = new KRURLHandlingCenter;
    return *center;
}

KRURLHandlingCenter::~KRURLHandlingCenter()
{
    for (const Registration& registration : m_urlHandlers)
        std::erase(registration.handler->m_centers, this);
}

// Schemes are compared exactly, so "HTTP" and "http" are two different schemes. One handler may
// serve several schemes, but each center appears only once in its list.
bool KRURLHandlingCenter::registerURLHandler(const std::string& scheme, VNURLHandler* handler)
{
    if (!handler)
        return false;
    if (std::any_of(m_urlHandlers.begin(), m_urlHandlers.end(),
            [&](const Registration& registration) { return registration.scheme == scheme; }))
        return false;
    m_urlHandlers.push_back({ scheme, handler });
    if (std::find(handler->m_centers.begin(), handler->m_centers.end(), this) == handler->m_centers.end())
        handler->m_centers.push_back(this);
    return true;
}

void KRURLHandlingCenter::unregisterURLHandler(VNURLHandler* handler)
{
    // Removes every scheme registered for the handler in one pass.
    std::erase_if(
        m_urlHandlers, [handler](const Registration& registration) { return registration.handler == handler; });
    if (handler)
        std::erase(handler->m_centers, this);
}

std::string KRURLHandlingCenter::schemeOfURL(std::string_view url)
{
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return {};
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return std::string(url.substr(0, colon));
}

VNURLHandler* KRURLHandlingCenter::handlerForURL(const std::string& url) const
{
    const std::string scheme = schemeOfURL(url);
    if (scheme.empty())
        return nullptr;
    for (const Registration& registration : m_urlHandlers)
        if (registration.scheme == scheme)
            return registration.handler;
    return nullptr;
}

bool KRURLHandlingCenter::handleOpenURL(const std::string& url)
{
    VNURLHandler* handler = handlerForURL(url);
    // False both when no handler fits the scheme and when the handler declines the URL.
    return handler && handler->handleOpenURL(url);
}

bool KRURLHandlingCenter::handleOpenURLFromDrumlet(const std::string& url, const std::string& archiveName)
{
    VNURLHandler* handler = handlerForURL(url);
    return handler && handler->handleOpenURLFromDrumlet(url, archiveName);
}
