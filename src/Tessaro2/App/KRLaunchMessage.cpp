#include "KRLaunchMessage.h"

#include "GlobalQueue.h"
#include "Localization.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "UserDefaults.h"
#include "UserInterfaceHooks.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace {

constexpr size_t kMaxBodyBytes = 64 * 1024;

bool isWebURL(const std::string& url)
{
    return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

// A field that must be a string when present: false when it has another type.
bool stringField(const nlohmann::json& object, const char* key, std::string& out)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return true;
    if (!found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

size_t appendBody(char* data, size_t size, size_t count, void* userdata)
{
    auto* body = static_cast<std::string*>(userdata);
    const size_t bytes = size * count;
    if (body->size() + bytes > kMaxBodyBytes)
        return 0; // stops the transfer: no launch message is that long
    body->append(data, bytes);
    return bytes;
}

std::optional<std::string> fetchNow(const std::string& endpoint, double timeoutSeconds)
{
    if (!isWebURL(endpoint))
        return std::nullopt;
    CURL* curl = curl_easy_init();
    if (!curl)
        return std::nullopt;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(timeoutSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeoutSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK || status != 200) {
        // The endpoint is a setting of ours, but its query may carry identifiers:
        // the log names the failure only.
        logLine("The launch message was not fetched: %s (HTTP %ld)", curl_easy_strerror(result), status);
        return std::nullopt;
    }
    return body;
}

} // namespace

std::optional<KRLaunchMessage> KRLaunchMessage::fromAnswer(const std::string& body, const std::string& storedMessageId)
{
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    const auto found = document.find("Tessaro2");
    if (found == document.end() || !found->is_object())
        return std::nullopt;
    const nlohmann::json& object = *found;
    std::string status;
    bool hasId = object.contains("msgid") && object["msgid"].is_string();
    KRLaunchMessage message;
    if (!stringField(object, "status", status) || !stringField(object, "msgid", message.msgid)
        || !stringField(object, "title", message.title) || !stringField(object, "message", message.message)
        || !stringField(object, "btntitle", message.buttonTitle) || !stringField(object, "url", message.url)) {
        logLine("The launch message has a field of the wrong type; it is ignored");
        return std::nullopt;
    }
    if (status != "On" || !hasId || message.msgid == storedMessageId)
        return std::nullopt;
    if (!message.url.empty() && !isWebURL(message.url)) {
        logLine("The launch message links to something that is not a web page; it is ignored");
        return std::nullopt;
    }
    if (message.buttonTitle.empty())
        message.buttonTitle = "OK";
    return message;
}

KRLaunchMessage::Fetcher KRLaunchMessage::curlFetcher(double timeoutSeconds)
{
    return [timeoutSeconds](const std::string& endpoint, std::function<void(std::optional<std::string>)> done) {
        auto result = std::make_shared<std::optional<std::string>>();
        GlobalQueue::asyncThenMain([endpoint, timeoutSeconds, result] { *result = fetchNow(endpoint, timeoutSeconds); },
                                   [done = std::move(done), result] { done(std::move(*result)); },
                                   QueuePriority::Background);
    };
}

void KRLaunchMessage::check(const Fetcher& fetcher, std::function<void(const std::string&)> openLink)
{
    const std::string endpoint = UserDefaults::standard().stringForKey(kEndpointDefault);
    if (endpoint.empty() || !fetcher)
        return;
    fetcher(endpoint, [openLink = std::move(openLink)](std::optional<std::string> body) {
        if (!body)
            return;
        const auto message = fromAnswer(*body, UserDefaults::standard().stringForKey(kUpdateMessageIdDefault));
        if (!message)
            return;
        const std::string title = localized(message->title);
        const std::string text = localized(message->message);
        const std::string button = localized(message->buttonTitle);
        if (message->url.empty()) {
            UserInterfaceHooks::requestAlert(title, text, button, {}, [](int) {});
            return;
        }
        UserDefaults::standard().setString(kUpdateMessageIdDefault, message->msgid);
        UserDefaults::standard().synchronize();
        UserInterfaceHooks::requestAlert(title, text, localized("Cancel"), { button },
                                         [openLink, url = message->url](int index) {
                                             if (index != 0 && openLink)
                                                 openLink(url);
                                         });
    });
}
