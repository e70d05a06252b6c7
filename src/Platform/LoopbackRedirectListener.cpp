/*
 * Listens on a loopback TCP socket at a port the system picks and waits for one browser request
 * whose target path matches the path given to open(). The query fields of that request end the
 * wait. waitForRedirect polls the listening socket in short slices, so cancel() and the deadline
 * are checked between accepts. It reads each client's head under that client's own deadline,
 * parses the request line, answers 200, 404 or 400, and closes the connection. open() must come
 * before waitForRedirect; close() releases the socket, and the destructor calls it.
 */
#include "LoopbackRedirectListener.h"

#include "Localization.h"
#include "Log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// readHead gives up once more than this many bytes have arrived without a blank line.
constexpr size_t kMaxHead = 16384;
// How often the listening poll returns, and so how soon cancel() or the overall deadline is
// noticed.
constexpr int kSliceMilliseconds = 100;
// A connection that sends nothing is dropped after this long; the wait goes on.
constexpr int kClientMilliseconds = 5000;

std::string donePage()
{
    return formatString("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
                        "<body><p>The sign-in is finished. You can close this page and return to %s.</p></body></html>",
        kProductName, kProductName);
}

void sendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL keeps a browser that has already closed from raising SIGPIPE. A failed or
        // zero-length send ends the write silently.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data.remove_prefix(size_t(n));
    }
}

void respond(int fd, int status, std::string_view body)
{
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason
        + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
          "Content-Length: "
        + std::to_string(body.size()) + "\r\n\r\n";
    sendAll(fd, head);
    sendAll(fd, body);
}

// Reads a request head (to the blank line) within the client timeout.
bool readHead(int fd, std::string& head)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientMilliseconds);
    char buffer[2048];
    // Either a CRLF blank line or a bare-LF blank line ends the head.
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                  .count();
        // The size is checked before each read, so a head that completes can end up to one buffer
        // (2048 bytes) past kMaxHead.
        if (left <= 0 || head.size() > kMaxHead)
            return false;
        pollfd p { fd, POLLIN, 0 };
        // `left` is the time remaining in milliseconds, so one silent client holds the accept loop
        // for at most kClientMilliseconds.
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        head.append(buffer, size_t(n));
    }
    return true;
}

} // namespace

LoopbackRedirectListener::~LoopbackRedirectListener() { close(); }

bool LoopbackRedirectListener::open(std::string_view path, Error* error)
{
    // Reopening drops any earlier socket and clears an earlier cancel().
    close();
    m_cancelled.store(false);
    // A path without a leading slash gets one: "callback" becomes "/callback", and an empty path
    // becomes "/".
    m_path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(error, Error::posix(errno, "The sign-in return could not be prepared (socket)"));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below reads back the port it chose.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved first, because close() may overwrite it.
        const int code = errno;
        ::close(fd);
        return fail(error, Error::posix(code, "The sign-in return could not be prepared (listen)"));
    }
    m_fd = fd;
    m_port = ntohs(address.sin_port);
    return true;
}

std::string LoopbackRedirectListener::redirectURI() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + m_path;
}

void LoopbackRedirectListener::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_port = 0;
}

std::optional<LoopbackRedirectListener::RequestTarget> LoopbackRedirectListener::parseRequestHead(std::string_view head)
{
    // Only the request line is parsed; header fields are ignored. If the head has no newline, npos
    // makes the whole head the line.
    const size_t lineEnd = head.find('\n');
    std::string_view line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (!line.starts_with("GET "))
        return std::nullopt;
    line.remove_prefix(4);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const std::string_view target = line.substr(0, space);
    const std::string_view version = line.substr(space + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return std::nullopt;
    if (target.empty() || target.front() != '/')
        return std::nullopt;
    // A space, a control character or DEL anywhere in the target rejects the request.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return std::nullopt;
    RequestTarget out;
    const size_t question = target.find('?');
    std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    if (const size_t hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    // The path stops at the first '?' or '#'. For example, "/callback?code=x#f" gives path
    // "/callback" and query "code=x".
    out.path = std::string(target.substr(0, std::min(question, target.find('#'))));
    out.query = HTTPClient::formDecode(query);
    return out;
}

bool LoopbackRedirectListener::waitForRedirect(HTTPFields& query, std::chrono::milliseconds timeout, Error* error)
{
    if (m_fd < 0)
        return fail(
            error, Error { kURLErrorDomain, kURLErrorCannotConnectToHost, "The sign-in return is not prepared" });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (m_cancelled.load())
            return fail(error, Error { kURLErrorDomain, kURLErrorCancelled, "cancelled" });
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(error, Error { kURLErrorDomain, kURLErrorTimedOut, "The sign-in was not finished in time" });
        pollfd p { m_fd, POLLIN, 0 };
        // An empty slice or a poll error loops back to the cancel and deadline checks.
        const int ready = ::poll(&p, 1, kSliceMilliseconds);
        if (ready <= 0)
            continue;
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is treated like an empty slice.
        if (client < 0)
            continue;
        std::string head;
        std::optional<RequestTarget> target;
        if (readHead(client, head))
            target = parseRequestHead(head);
        if (!target) {
            respond(client, 400, "");
        } else if (target->path != m_path) {
            respond(client, 404, "");
        } else {
            respond(client, 200, donePage());
            ::close(client);
            query = std::move(target->query);
            return true;
        }
        ::close(client);
    }
}
