#pragma once

// The launch message: a JSON document fetched at launch from the endpoint in the
// setting "LaunchMessageURL" (empty by default: no request is made). Under the key
// "Tessaro2" it holds "status" ("On" to show), "msgid", "title", "message",
// "btntitle" and an optional "url".
//
// The rules users see: a message whose "msgid" equals the stored "UpdateMessageId"
// is not shown; one without a link is shown at every launch with its single button
// and never remembered; one with a link is remembered under "UpdateMessageId" as it
// is shown, and only its second button opens the link.
//
// What comes from the server is checked: the fetch allows http and https only, gives
// up after a few seconds and reads at most 64 KiB; a field of the wrong type, an
// answer that is not a JSON object, or a link that is not an http or https URL
// ignores the whole message. Nothing is shown or stored then, and launch never waits
// for any of it: the fetch runs on a background queue and the message is shown when
// it arrives. Main thread, except the fetch itself.

#include <functional>
#include <optional>
#include <string>

struct KRLaunchMessage {
    std::string msgid;
    std::string title;
    std::string message;
    std::string buttonTitle;
    std::string url; // empty: no link

    static constexpr const char* kEndpointDefault = "LaunchMessageURL";
    static constexpr const char* kUpdateMessageIdDefault = "UpdateMessageId";

    // The message to show from a server's answer, given the stored "UpdateMessageId";
    // none when nothing is to be shown.
    static std::optional<KRLaunchMessage> fromAnswer(const std::string& body, const std::string& storedMessageId);

    // Fetches `endpoint` through the shared HTTP client on a background queue; `done`
    // runs on the main queue with the body of a 200 answer, or none (any failure, a
    // refused URL, a timeout, a body past 64 KiB).
    using Fetcher
        = std::function<void(const std::string& endpoint, std::function<void(std::optional<std::string> body)> done)>;
    static Fetcher webFetcher(double timeoutSeconds = 5.0);

    // Reads the endpoint setting, fetches, and shows the message through the
    // interface's alert when there is one, applying the rules above. `openLink` gets
    // the link of a message whose second button was chosen.
    static void check(const Fetcher& fetcher, std::function<void(const std::string& url)> openLink);
};
