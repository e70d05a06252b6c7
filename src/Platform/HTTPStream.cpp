/*
 * Turns a GET into a pull source. open() checks the scheme and builds one easy handle inside a
 * multi handle. read() drives that multi handle on the caller's thread; the write callback appends
 * each arrival to m_pending, and read() hands it out in slices of the caller's size. close()
 * releases both handles and drops unread bytes, and the destructor calls it.
 */
#include "HTTPStream.h"

#include "CurlTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

HTTPStream::HTTPStream(std::string url)
    : m_url(std::move(url))
{
}

HTTPStream::~HTTPStream() { close(); }

bool HTTPStream::open(std::string* error)
{
    const std::string scheme = m_url.substr(0, m_url.find(':'));
    if (!curlStarted() || m_url.empty()
        || (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0)) {
        if (error)
            *error = "Only http and https streams can be played";
        return false;
    }
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        if (error)
            *error = "Can't make an HTTP request";
        return false;
    }
    setSafeTransferOptions(easy, m_url, 5, connectTimeout);
    // With this set, a status of 400 or above ends the transfer as a libcurl error, which read()
    // then reports as -1.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The no-data timeout becomes whole seconds, rounded up and at least 1: 2000 ms gives 2 and
    // 1500 ms gives 2. Fewer than 1 byte per second for that long fails the transfer.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, long((noDataTimeout.count() + 999) / 1000)));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HTTPStream::received);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi, easy);
    m_easy = easy;
    m_multi = multi;
    return true;
}

void HTTPStream::close()
{
    if (m_multi) {
        curl_multi_remove_handle(static_cast<CURLM*>(m_multi), static_cast<CURL*>(m_easy));
        curl_easy_cleanup(static_cast<CURL*>(m_easy));
        curl_multi_cleanup(static_cast<CURLM*>(m_multi));
    }
    m_multi = m_easy = nullptr;
    m_pending.clear();
    m_pendingOffset = 0;
}

size_t HTTPStream::received(char* data, size_t size, size_t count, void* context)
{
    auto& self = *static_cast<HTTPStream*>(context);
    // Returning fewer bytes than offered makes libcurl abort the transfer.
    if (self.cancelled())
        return 0; // ends the transfer
    self.m_pending.insert(self.m_pending.end(), data, data + size * count);
    return size * count;
}

long HTTPStream::read(uint8_t* buffer, size_t size)
{
    if (!m_multi) {
        m_error = "The stream is not open";
        return -1;
    }
    auto* multi = static_cast<CURLM*>(m_multi);
    for (;;) {
        if (cancelled()) {
            m_error = "Cancelled";
            return -1;
        }
        // Buffered bytes are served before the transfer is pumped again. Once they are all taken,
        // the buffer is emptied so that it does not keep growing.
        if (m_pendingOffset < m_pending.size()) {
            const size_t count = std::min(size, m_pending.size() - m_pendingOffset);
            std::memcpy(buffer, m_pending.data() + m_pendingOffset, count);
            m_pendingOffset += count;
            if (m_pendingOffset == m_pending.size()) {
                m_pending.clear();
                m_pendingOffset = 0;
            }
            return long(count);
        }
        // A clean end reads as 0 and a libcurl error as -1, both on this call and on every later
        // one.
        if (m_finished)
            return m_error.empty() ? 0 : -1;
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued))
            if (message->msg == CURLMSG_DONE) {
                m_finished = true;
                if (message->data.result != CURLE_OK)
                    m_error = curl_easy_strerror(message->data.result);
            }
        // Waits at most 20 ms for socket activity instead of spinning, so a cancel is still seen
        // within about that time.
        if (m_pending.empty() && !m_finished)
            curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
}
