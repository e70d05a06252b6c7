#pragma once

// Dispatches URLs handed to the application by their scheme: an ordered list of
// registrations {scheme, handler}. The first registration whose scheme equals the URL's
// (exactly, case included) gets the URL; there is no fallback. Handlers are not kept
// alive: a handler that goes away removes its registrations itself (VNURLHandler).
// Main thread only.

#include "VNURLHandler.h"

#include <string>
#include <string_view>
#include <vector>

class KRURLHandlingCenter {
public:
    // The process's center, made by the first call and never released.
    static KRURLHandlingCenter& defaultCenter();

    KRURLHandlingCenter() = default;
    ~KRURLHandlingCenter();
    KRURLHandlingCenter(const KRURLHandlingCenter&) = delete;
    KRURLHandlingCenter& operator=(const KRURLHandlingCenter&) = delete;

    // False, the earlier registration kept, when the scheme is taken (or no handler).
    bool registerURLHandler(const std::string& scheme, VNURLHandler* handler);
    // Removes every registration of that very handler, whatever its scheme.
    void unregisterURLHandler(VNURLHandler* handler);

    // The answer of the handler registered for the URL's scheme; false when none is.
    bool handleOpenURL(const std::string& url);
    bool handleOpenURLFromDrumlet(const std::string& url, const std::string& archiveName);

    // The scheme of a URL: the text before its first ":" when that is a scheme (a letter,
    // then letters, digits, "+", "-" or "."); empty otherwise.
    static std::string schemeOfURL(std::string_view url);

private:
    struct Registration {
        std::string scheme;
        VNURLHandler* handler;
    };
    VNURLHandler* handlerForURL(const std::string& url) const;

    std::vector<Registration> m_urlHandlers;
};
