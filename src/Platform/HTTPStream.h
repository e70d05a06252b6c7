#pragma once

// A streaming GET read as a pull source: a reader thread asks for the body's bytes
// as it needs them (a live stream has no end), and another thread may cancel at any
// point. Only http and https, for the first URL and every redirect (at most five);
// certificates and host names are checked; a connect timeout and a no-data timeout
// apply. An HTTP status of 400 or above fails the stream. libcurl underneath, as
// for HTTPClient, whose exchanges end before they answer.
//
// Threads: open, read and close on one thread; cancel from any.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class HTTPStream {
public:
    explicit HTTPStream(std::string url);
    ~HTTPStream();
    HTTPStream(const HTTPStream&) = delete;
    HTTPStream& operator=(const HTTPStream&) = delete;

    // Starts the request; false (with `error`) for a URL that is not http or https.
    bool open(std::string* error = nullptr);
    void close();
    // Up to `size` bytes; 0 at the end of the stream, -1 on an error, a cancel or
    // `noDataTimeout` without a byte (the error text then in `error()`).
    long read(uint8_t* buffer, size_t size);
    // Any thread: makes the current and every later read return at once.
    void cancel() { m_cancelled.store(true); }
    bool cancelled() const { return m_cancelled.load(); }
    const std::string& URL() const { return m_url; }
    const std::string& error() const { return m_error; }

    // Settings a caller may lower, before open.
    std::chrono::milliseconds connectTimeout { 10000 };
    std::chrono::milliseconds noDataTimeout { 2000 };

private:
    static size_t received(char* data, size_t size, size_t count, void* context);

    std::string m_url;
    void* m_multi = nullptr;
    void* m_easy = nullptr;
    std::vector<uint8_t> m_pending;
    size_t m_pendingOffset = 0;
    bool m_finished = false;
    std::string m_error;
    std::atomic<bool> m_cancelled { false };
};
