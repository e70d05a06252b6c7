#pragma once

// Receives the browser's return from a sign-in page, the way native applications
// do it (RFC 8252, 7.3): a listener on 127.0.0.1 at a port the system picks, named
// in the redirect URI "http://127.0.0.1:<port><path>". The first GET of that path
// ends the wait with its query fields; the browser gets a short page telling the
// user to go back to the application. Other requests (a favicon) get 404 and the
// wait goes on. Nothing of the request is echoed into the page.
//
// One thread at a time; cancel() from any thread.

#include "Error.h"
#include "HTTPClient.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

class LoopbackRedirectListener {
public:
    LoopbackRedirectListener() = default;
    ~LoopbackRedirectListener();
    LoopbackRedirectListener(const LoopbackRedirectListener&) = delete;
    LoopbackRedirectListener& operator=(const LoopbackRedirectListener&) = delete;

    // Starts listening; `path` begins with "/".
    bool open(std::string_view path = "/callback", Error* error = nullptr);
    bool isOpen() const { return m_fd >= 0; }
    int port() const { return m_port; }
    std::string redirectURI() const;

    // Blocks until the redirect arrives, `timeout` passes (kURLErrorTimedOut) or
    // cancel() is called (kURLErrorCancelled).
    bool waitForRedirect(HTTPFields& query, std::chrono::milliseconds timeout, Error* error = nullptr);
    void cancel() { m_cancelled.store(true); }
    void close();

    // The request line of a request head: its target's path and the query fields.
    // Empty unless it is "GET <origin-form target> HTTP/1.x" (for the fuzzer too).
    struct RequestTarget {
        std::string path;
        HTTPFields query;
    };
    static std::optional<RequestTarget> parseRequestHead(std::string_view head);

private:
    int m_fd = -1;
    int m_port = 0;
    std::string m_path;
    std::atomic<bool> m_cancelled { false };
};
