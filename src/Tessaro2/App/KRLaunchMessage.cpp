/*
 * Turns a server's JSON answer into a launch message and shows it. check reads the endpoint
 * setting and hands it to a Fetcher; webFetcher's fetcher builds one HTTP request with a single
 * timeout for connect, total and stall, and caps the body at 64 KiB. The fetcher's completion
 * passes the body to fromAnswer along with the stored message id, and only a message that
 * fromAnswer returns reaches the alert. The stored id is written only for a message with a link,
 * and it is written before that message's alert is requested.
 */
#include "KRLaunchMessage.h"

#include "HTTPClient.h"
#include "Localization.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "UserDefaults.h"
#include "UserInterfaceHooks.h"
#include "Value.h"

#include <chrono>
#include <memory>

namespace {

// 64 * 1024 = 65536 bytes: a longer answer ends the fetch without a body.
constexpr size_t kMaxBodyBytes = 64 * 1024;

// A field that must be a string when present: false when it has another type.
bool stringField(const Value& object, const char* key, std::string& out)
{
    // An absent key reads as null, so the field counts as valid and `out` keeps its default empty
    // string.
    const Value& found = object[key];
    if (found.isNull())
        return true;
    if (!found.isString())
        return false;
    out = *found.asString();
    return true;
}

} // namespace

std::optional<KRLaunchMessage> KRLaunchMessage::fromAnswer(const std::string& body, const std::string& storedMessageId)
{
    const std::optional<Value> document = Value::fromJSON(body);
    if (!document || !document->isDictionary())
        return std::nullopt;
    const Value& object = (*document)["Tessaro2"];
    if (!object.isDictionary())
        return std::nullopt;
    std::string status;
    // msgid's presence is checked on its own because stringField accepts a missing msgid; without
    // this check, a message with no id would be compared as "" against the stored id.
    bool hasId = object["msgid"].isString();
    KRLaunchMessage message;
    if (!stringField(object, "status", status) || !stringField(object, "msgid", message.msgid)
        || !stringField(object, "title", message.title) || !stringField(object, "message", message.message)
        || !stringField(object, "btntitle", message.buttonTitle) || !stringField(object, "url", message.url)) {
        logLine("The launch message has a field of the wrong type; it is ignored");
        return std::nullopt;
    }
    // For example, with status "On", msgid "a" and a stored id of "a", nothing is shown. Any
    // status other than exactly "On" is also dropped here.
    if (status != "On" || !hasId || message.msgid == storedMessageId)
        return std::nullopt;
    if (!message.url.empty() && !HTTPClient::isAllowedURL(message.url)) {
        logLine("The launch message links to something that is not a web page; it is ignored");
        return std::nullopt;
    }
    if (message.buttonTitle.empty())
        message.buttonTitle = "OK";
    return message;
}

KRLaunchMessage::Fetcher KRLaunchMessage::webFetcher(double timeoutSeconds)
{
    return [timeoutSeconds](const std::string& endpoint, std::function<void(std::optional<std::string>)> done) {
        if (!HTTPClient::isAllowedURL(endpoint)) {
            done(std::nullopt);
            return;
        }
        HTTPRequest request;
        request.url = endpoint;
        request.maxResponseBytes = kMaxBodyBytes;
        // With the default of 5.0 s this is 5000 ms, and the one value bounds the connect, the
        // whole transfer and any stall.
        const auto timeout = std::chrono::milliseconds(long(timeoutSeconds * 1000));
        request.connectTimeout = timeout;
        request.totalTimeout = timeout;
        request.stallTimeout = timeout;
        HTTPClient::performAsync(
            std::move(request), [done = std::move(done)](bool ok, HTTPResponse response, Error error) {
                if (!ok || response.status != 200) {
                    // A transfer that worked but answered with something other than 200 is logged
                    // as "refused" along with its status code.
                    logLine("The launch message was not fetched: %s (HTTP %ld)",
                        ok ? "refused" : error.description.c_str(), response.status);
                    done(std::nullopt);
                    return;
                }
                done(std::move(response.body));
            });
    };
}

void KRLaunchMessage::check(const Fetcher& fetcher, std::function<void(const std::string&)> openLink)
{
    const std::string endpoint = UserDefaults::standard().stringForKey(kEndpointDefault);
    // An empty setting means no request at all, and so no message.
    if (endpoint.empty() || !fetcher)
        return;
    fetcher(endpoint, [openLink = std::move(openLink)](std::optional<std::string> body) {
        if (!body)
            return;
        // The stored id is read only when the answer arrives, so it reflects any id written since
        // the fetch began.
        const auto message = fromAnswer(*body, UserDefaults::standard().stringForKey(kUpdateMessageIdDefault));
        if (!message)
            return;
        const std::string title = localized(message->title);
        const std::string text = localized(message->message);
        const std::string button = localized(message->buttonTitle);
        if (message->url.empty()) {
            // Without a link the id is never stored, so the same message comes back at every
            // launch; the alert's choice is ignored.
            UserInterfaceHooks::requestAlert(title, text, button, {}, [](int) {});
            return;
        }
        // The id is stored and synchronized before the alert is requested, so the message is not
        // offered again, however the alert is dismissed.
        UserDefaults::standard().setString(kUpdateMessageIdDefault, message->msgid);
        UserDefaults::standard().synchronize();
        UserInterfaceHooks::requestAlert(
            title, text, localized("Cancel"), { button }, [openLink, url = message->url](int index) {
                // The link opens for any index other than 0.
                if (index != 0 && openLink)
                    openLink(url);
            });
    });
}
