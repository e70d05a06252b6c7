#pragma once

// A loopback server that answers with bytes exactly as they were written for it: a
// malformed status line, a header twice, anything an HTTP library would tidy up on the
// way out. It keeps every byte that reached it and counts the connections it accepted,
// so a server standing for another host shows whether anything at all arrived there.
// Header-only and without a library, for the tests and the fuzz harnesses alike.
//
// The server reads a request's head and its body (by Content-Length, or chunked),
// answers, and closes; an empty answer closes the connection unanswered. With
// `keepAlive` a connection serves one request after another until the client closes it
// or an answer is empty, so a test can let a kept-open connection die under a request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace TestSupport {

class RawHTTPServer {
public:
    // Makes the answer to a request from the request's head (request line and headers).
    using Answer = std::function<std::string(const std::string& head)>;

    // Any address of the loopback network serves: another one is another host.
    explicit RawHTTPServer(Answer answer, const std::string& address = "127.0.0.1", bool keepAlive = false)
        : m_answer(std::move(answer))
        , m_address(address)
        , m_keepAlive(keepAlive)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where {};
        where.sin_family = AF_INET;
        where.sin_port = 0;
        socklen_t length = sizeof where;
        if (m_listener < 0 || ::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1
            || ::bind(m_listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0
            || ::listen(m_listener, 16) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&where), &length) != 0 || ::pipe(m_wake) != 0)
            throw std::runtime_error("the raw HTTP server cannot listen on " + address);
        m_port = ntohs(where.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~RawHTTPServer()
    {
        const char stop = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &stop, 1);
        m_thread.join();
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    RawHTTPServer(const RawHTTPServer&) = delete;
    RawHTTPServer& operator=(const RawHTTPServer&) = delete;

    // "http://address:port".
    std::string origin() const { return "http://" + m_address + ":" + std::to_string(m_port); }
    std::string url(const std::string& path = "/") const { return origin() + path; }

    // Every byte that arrived, requests one after another.
    std::string received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    int connections() const { return m_connections.load(); }
    int requests() const { return m_requests.load(); }

private:
    // Waits for `fd` to be readable; false when stopped or after ten seconds of nothing.
    bool readable(int fd)
    {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        return ::poll(fds, 2, 10000) > 0 && !(fds[1].revents & POLLIN) && fds[0].revents != 0;
    }

    void serve()
    {
        for (;;) {
            if (!readable(m_listener))
                return;
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            ++m_connections;
            std::string bytes;
            while (handle(connection, bytes) && m_keepAlive) { }
            ::shutdown(connection, SHUT_WR);
            // What the client still sends is read, so that closing does not reset the
            // connection under an answer it has not read yet.
            char drain[4096];
            while (readable(connection) && ::read(connection, drain, sizeof drain) > 0) { }
            ::close(connection);
        }
    }

    // Serves the next request of `bytes` (what arrived on the connection and is not
    // served yet); false when none came or its answer was empty or could not be sent.
    bool handle(int connection, std::string& bytes)
    {
        auto readMore = [&] {
            char chunk[65536];
            if (!readable(connection))
                return false;
            const ssize_t n = ::read(connection, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            bytes.append(chunk, size_t(n));
            std::lock_guard lock(m_mutex);
            m_received.append(chunk, size_t(n));
            return true;
        };
        size_t headEnd;
        while ((headEnd = bytes.find("\r\n\r\n")) == std::string::npos)
            if (!readMore())
                return false;
        const std::string head = bytes.substr(0, headEnd + 4);
        std::string lower = head;
        std::transform(
            lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        size_t end = head.size();
        const size_t length = lower.find("\r\ncontent-length:");
        if (length != std::string::npos) {
            end += std::strtoull(lower.c_str() + length + 17, nullptr, 10);
            while (bytes.size() < end)
                if (!readMore())
                    return false;
        } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
            size_t last;
            while ((last = bytes.find("0\r\n\r\n", head.size())) == std::string::npos)
                if (!readMore())
                    return false;
            end = last + 5;
        }
        bytes.erase(0, end);
        ++m_requests;
        const std::string answer = m_answer(head);
        for (size_t sent = 0; sent < answer.size();) {
            const ssize_t n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return !answer.empty();
    }

    Answer m_answer;
    std::string m_address;
    bool m_keepAlive = false;
    int m_listener = -1;
    int m_wake[2] = { -1, -1 };
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_received;
    std::atomic<int> m_connections { 0 };
    std::atomic<int> m_requests { 0 };
};

} // namespace TestSupport
