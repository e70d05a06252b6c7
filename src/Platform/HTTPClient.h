#pragma once

// The one HTTP client every online service goes through (libcurl underneath).
//
// Contract:
// - Blocking: perform() runs one exchange on the calling thread. Call it from a
//   background queue (performAsync() does that and answers on the main queue); the
//   main thread may call it only in tests.
// - Only http and https, for the first URL and every redirect; certificates and host
//   names are always checked; a connect timeout, an optional total timeout and a
//   stall timeout apply.
// - Redirects (any 3xx but 304 with a Location; at most ten) are followed by the
//   client, never by libcurl: each answer's status, headers and target are libcurl's
//   one reading of it, judged before anything is sent on. A request that carries
//   something of the user's (a body, or any header but Accept, Accept-Language and
//   Range: a credential, a path in a service's argument header) goes on only within its
//   own origin (scheme, host and port); none goes from https to http. A redirect
//   anywhere else ends the exchange with kURLErrorRedirectToOtherOrigin before anything
//   is sent there. A 303, and a 301 or 302 after a POST, go on as a GET without the
//   body; any other keeps the method and sends the body again. Requests that hand
//   over a secret in their body (token requests) follow none (followRedirects false).
// - An answer is known only as libcurl read it: its status, its headers (libcurl's
//   header API), where its head ends and which answer is the final one. The client
//   reads no byte of a head itself. A final answer libcurl took with an interim status
//   (a 101 nobody asked for, a head cut off after a 100), one with a status above 599,
//   or one naming several Locations fails the exchange (kURLErrorBadServerResponse).
// - A failed exchange leaves no body in the response, and no byte of any answer but a
//   success cut short in a download file (see keepPartialResponseFile).
// - Cancellable from any thread through the request's HTTPCancellation; a cancelled
//   exchange fails with kURLErrorCancelled.
// - Progress callbacks run on the performing thread, never count backwards, and end
//   at the total when the exchange succeeds.
// - Logs one line per exchange: method, scheme, host and path, status. Never the
//   query string, a header or a body (they carry codes and tokens).
// - Base URLs come from settings (baseURL()), so tests point a service at a loopback
//   server.
// - An HTTP status of 400 or above is a completed exchange, not a failure: the
//   service decides (statusError() makes the error it shows).

#include "Error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
enum : int {
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorTooManyRedirects = -1007,
    kURLErrorRedirectToOtherOrigin = -1010,
    kURLErrorBadServerResponse = -1011,
    kURLErrorDataLengthExceedsMaximum = -1103,
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateUntrusted = -1202,
    kURLErrorCannotOpenFile = -3000,
    kURLErrorCannotWriteToFile = -3003,
};

// Set from any thread to stop an exchange; one may be shared by several exchanges.
class HTTPCancellation {
public:
    void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
    bool isCancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_cancelled { false };
};

using HTTPFields = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: a text field, or a file when `file` is set.
struct HTTPFormPart {
    std::string name;
    std::string value;
    std::filesystem::path file;
    std::string fileName; // the name the server is told; the file's own name when empty
    std::string contentType; // of a file part; libcurl's guess when empty
};

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    HTTPFields headers;

    // The body: at most one of these. A body file is streamed from `bodyOffset`,
    // `bodyLength` bytes (to its end when unset), so a resumable upload sends a slice.
    std::string body;
    std::filesystem::path bodyFile;
    uint64_t bodyOffset = 0;
    std::optional<uint64_t> bodyLength;
    std::vector<HTTPFormPart> form;

    // When set, the response body goes to this file (created exclusively) instead of memory.
    std::filesystem::path responseFile;
    // A failed exchange whose final answer is a success (2xx) that broke off leaves in
    // `responseFile` what arrived of it (a download resumes from there) instead of
    // removing it. Any other failure (a redirect's answer, an answer refused for its form,
    // an error page cut short) leaves the file empty: no byte of it stays.
    bool keepPartialResponseFile = false;
    // A body in memory larger than this fails the exchange.
    uint64_t maxResponseBytes = 64u << 20;

    bool followRedirects = true;
    std::chrono::milliseconds connectTimeout { 15000 };
    std::chrono::milliseconds totalTimeout { 0 }; // 0: none (uploads take as long as they take)
    std::chrono::milliseconds stallTimeout { 60000 }; // no byte moved for this long fails it

    std::function<void(uint64_t sent, uint64_t total)> uploadProgress;
    std::function<void(uint64_t received, uint64_t total)> downloadProgress;
    std::shared_ptr<HTTPCancellation> cancellation;
};

struct HTTPResponse {
    long status = 0;
    HTTPFields headers; // of the last answer (after redirects), names as sent, as libcurl read them
    std::string body;
    std::string effectiveURL;
    // Set on a failed exchange whose final answer was a success the client took and
    // whose transfer then broke off (the connection dropped or stalled): the one failure
    // worth resuming. An answer the client refused, one never written whole to its file,
    // or no answer at all leaves it false.
    bool brokeOff = false;

    // The last value of a header, case-insensitively; empty when absent.
    std::string header(std::string_view name) const;
    bool isSuccess() const { return status >= 200 && status < 300; }
};

class HTTPClient {
public:
    // Runs one exchange; false with an error of kURLErrorDomain when it did not
    // complete (bad URL, connection, timeout, cancel, TLS, file). Any thread.
    static bool perform(const HTTPRequest& request, HTTPResponse& response, Error* error = nullptr);

    // perform() on the global queue; `done` runs on the main queue.
    using Completion = std::function<void(bool ok, HTTPResponse response, Error error)>;
    static void performAsync(HTTPRequest request, Completion done);

    // The setting `key` when it holds an http or https URL, else `fallback`; any
    // trailing "/" is dropped.
    static std::string baseURL(std::string_view key, std::string_view fallback);

    // True for an absolute http or https URL with a host.
    static bool isAllowedURL(std::string_view url);
    // "scheme://host:port" of an absolute http or https URL (lowercase, the port always
    // given); empty when it has none.
    static std::string origin(std::string_view url);
    // Whether a request to `from` may be sent on to `to` (absolute): both http or https,
    // never from https to http, and within the origin of `from` when the request carries
    // something of the user's.
    static bool mayRedirect(std::string_view from, std::string_view to, bool withUsersData);
    // scheme://host[:port]/path of a URL: what a log line may show of it.
    static std::string redactedURL(std::string_view url);

    // RFC 3986 percent-encoding of everything but the unreserved characters.
    static std::string percentEncode(std::string_view text);
    static std::string percentDecode(std::string_view text);
    // name=value&... with both percent-encoded (application/x-www-form-urlencoded).
    static std::string formEncode(const HTTPFields& fields);
    // The fields of a query or form body; '+' reads as a space.
    static HTTPFields formDecode(std::string_view text);
    // `url` with the fields appended as its query.
    static std::string withQuery(std::string_view url, const HTTPFields& fields);

    // The error a service reports for a completed exchange with a failing status.
    static Error statusError(const HTTPResponse& response);
};
