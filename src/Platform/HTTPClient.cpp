#include "HTTPClient.h"

#include "AtomicFile.h"
#include "CurlTransfer.h"
#include "GlobalQueue.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "PercentEscape.h"
#include "UserDefaults.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
    });
}

std::string lowercase(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// A file descriptor closed when the exchange ends.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Empties a download file for what arrives next; false when the file cannot be written.
bool emptied(int fd) { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0; }

// How many redirects one exchange follows.
constexpr int kMaxRedirects = 10;

// Every 3xx but 304 (an answer to a conditional request, which never leads on) is a
// redirect when it names a Location.
bool isRedirectStatus(long status) { return status >= 300 && status < 400 && status != 304; }

// Headers that only say how to answer; any other may carry something of the user's (a
// credential, a path of theirs in a service's argument header).
bool saysOnlyHowToAnswer(std::string_view header)
{
    for (const char* plain : { "Accept", "Accept-Language", "Range" })
        if (equalsIgnoringCase(header, plain))
            return true;
    return false;
}

// What the libcurl callbacks of one exchange share.
struct Exchange {
    const HTTPRequest* request = nullptr;
    HTTPResponse* response = nullptr;
    int bodyFd = -1;
    uint64_t bodyPosition = 0;
    uint64_t bodyEnd = 0;
    int responseFd = -1;
    bool tooLarge = false;
    bool writeFailed = false;
    bool readFailed = false;
    uint64_t uploadReported = 0;
    uint64_t downloadReported = 0;
};

size_t receiveBody(char* data, size_t size, size_t count, void* context)
{
    auto* exchange = static_cast<Exchange*>(context);
    const size_t bytes = size * count;
    if (exchange->responseFd >= 0) {
        if (!writeAll(exchange->responseFd, std::string_view(data, bytes))) {
            exchange->writeFailed = true;
            return 0;
        }
        return bytes;
    }
    if (exchange->response->body.size() + bytes > exchange->request->maxResponseBytes) {
        exchange->tooLarge = true;
        return 0;
    }
    exchange->response->body.append(data, bytes);
    return bytes;
}

size_t sendBody(char* buffer, size_t size, size_t count, void* context)
{
    auto* exchange = static_cast<Exchange*>(context);
    const uint64_t left = exchange->bodyEnd - exchange->bodyPosition;
    const size_t wanted = size_t(std::min<uint64_t>(left, size * count));
    if (wanted == 0)
        return 0;
    ssize_t n;
    do
        n = ::pread(exchange->bodyFd, buffer, wanted, off_t(exchange->bodyPosition));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        exchange->readFailed = true;
        return CURL_READFUNC_ABORT;
    }
    exchange->bodyPosition += uint64_t(n);
    return size_t(n);
}

// libcurl rewinds the body to send it again on a fresh connection when a kept-open one
// turns out to have died under the request; offsets count from the body's start.
int seekBody(void* context, curl_off_t offset, int origin)
{
    auto* exchange = static_cast<Exchange*>(context);
    const uint64_t start = exchange->request->bodyOffset;
    if (origin != SEEK_SET || offset < 0 || uint64_t(offset) > exchange->bodyEnd - start)
        return CURL_SEEKFUNC_FAIL;
    exchange->bodyPosition = start + uint64_t(offset);
    return CURL_SEEKFUNC_OK;
}

int transferProgress(
    void* context, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal, curl_off_t uploaded)
{
    auto* exchange = static_cast<Exchange*>(context);
    const HTTPRequest& request = *exchange->request;
    if (request.cancellation && request.cancellation->isCancelled())
        return 1;
    if (request.uploadProgress && uploadTotal > 0 && uint64_t(uploaded) > exchange->uploadReported) {
        exchange->uploadReported = uint64_t(uploaded);
        request.uploadProgress(exchange->uploadReported, uint64_t(uploadTotal));
    }
    if (request.downloadProgress && uint64_t(downloaded) > exchange->downloadReported) {
        exchange->downloadReported = uint64_t(downloaded);
        request.downloadProgress(exchange->downloadReported, uint64_t(std::max<curl_off_t>(downloadTotal, 0)));
    }
    return 0;
}

Error transportError(CURLcode code, const Exchange& exchange, const std::string& url)
{
    const std::string where = HTTPClient::redactedURL(url);
    auto make = [&](int urlCode, const std::string& text) { return Error { kURLErrorDomain, urlCode, text }; };
    if (exchange.tooLarge)
        return make(kURLErrorDataLengthExceedsMaximum, "The response from " + where + " is too large");
    if (exchange.writeFailed)
        return make(kURLErrorCannotWriteToFile, "The download from " + where + " could not be written to disk");
    if (exchange.readFailed)
        return make(kURLErrorCannotOpenFile, "The file to send to " + where + " could not be read");
    switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
        return make(kURLErrorCancelled, "cancelled");
    case CURLE_OPERATION_TIMEDOUT:
        return make(kURLErrorTimedOut, "The request to " + where + " timed out");
    case CURLE_URL_MALFORMAT:
        return make(kURLErrorBadURL, "The address is not valid");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return make(kURLErrorCannotFindHost, "The server of " + where + " could not be found");
    case CURLE_COULDNT_CONNECT:
        return make(kURLErrorCannotConnectToHost, "Could not connect to " + where);
    case CURLE_TOO_MANY_REDIRECTS:
        return make(kURLErrorTooManyRedirects, "Too many redirects from " + where);
    case CURLE_PEER_FAILED_VERIFICATION:
        return make(kURLErrorServerCertificateUntrusted, "The certificate of " + where + " is not trusted");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return make(kURLErrorSecureConnectionFailed, "A secure connection to " + where + " could not be made");
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return make(kURLErrorNetworkConnectionLost, "The connection to " + where + " was lost");
    // Every address given to libcurl is http or https: it refuses an answer without a
    // status line (HTTP/0.9) as an unsupported protocol.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
        return make(kURLErrorBadServerResponse, "The server of " + where + " answered something that is not HTTP");
    default:
        return make(kURLErrorUnknown, std::string(curl_easy_strerror(code)) + " (" + where + ")");
    }
}

template <class Handle, void (*Free)(Handle*)> struct Owned {
    Handle* handle = nullptr;
    ~Owned()
    {
        if (handle)
            Free(handle);
    }
};

} // namespace

std::string HTTPResponse::header(std::string_view name) const
{
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (equalsIgnoringCase(it->first, name))
            return it->second;
    return {};
}

bool HTTPClient::isAllowedURL(std::string_view url)
{
    const std::string lower = lowercase(url.substr(0, std::min<size_t>(url.size(), 8)));
    size_t hostStart;
    if (lower.starts_with("https://"))
        hostStart = 8;
    else if (lower.starts_with("http://"))
        hostStart = 7;
    else
        return false;
    if (url.find_first_of(" \t\r\n") != std::string_view::npos)
        return false;
    const size_t hostEnd = url.find_first_of("/?#", hostStart);
    return (hostEnd == std::string_view::npos ? url.size() : hostEnd) > hostStart;
}

std::string HTTPClient::origin(std::string_view url)
{
    if (!isAllowedURL(url))
        return {};
    Owned<CURLU, curl_url_cleanup> parsed { curl_url() };
    if (!parsed.handle || curl_url_set(parsed.handle, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return {};
    std::string parts[3];
    const CURLUPart which[3] = { CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT };
    for (int i = 0; i < 3; ++i) {
        char* part = nullptr;
        if (curl_url_get(parsed.handle, which[i], &part, CURLU_DEFAULT_PORT) != CURLUE_OK || !part)
            return {};
        parts[i] = lowercase(part);
        curl_free(part);
    }
    return parts[0] + "://" + parts[1] + ":" + parts[2];
}

std::string HTTPClient::redactedURL(std::string_view url)
{
    const size_t cut = url.find_first_of("?#");
    std::string shown(url.substr(0, cut));
    // Credentials in the authority never reach a log either.
    const size_t scheme = shown.find("://");
    if (scheme != std::string::npos) {
        const size_t authorityEnd = shown.find('/', scheme + 3);
        const size_t at = shown.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
        if (at != std::string::npos && at > scheme)
            shown.erase(scheme + 3, at - scheme - 2);
    }
    return shown;
}

std::string HTTPClient::percentEncode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += char(c);
        else
            appendPercentEscape(out, c);
    }
    return out;
}

std::string HTTPClient::percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (const int byte = percentEscapedByte(text, i); byte >= 0) {
            out += char(byte);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string HTTPClient::formEncode(const HTTPFields& fields)
{
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        out += percentEncode(name) + '=' + percentEncode(value);
    }
    return out;
}

HTTPFields HTTPClient::formDecode(std::string_view text)
{
    HTTPFields fields;
    while (!text.empty()) {
        const size_t amp = text.find('&');
        std::string pair(text.substr(0, amp));
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty())
            continue;
        std::replace(pair.begin(), pair.end(), '+', ' ');
        const size_t eq = pair.find('=');
        fields.emplace_back(percentDecode(pair.substr(0, eq)),
            eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1)));
    }
    return fields;
}

std::string HTTPClient::withQuery(std::string_view url, const HTTPFields& fields)
{
    std::string out(url);
    if (fields.empty())
        return out;
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    return out + formEncode(fields);
}

std::string HTTPClient::baseURL(std::string_view key, std::string_view fallback)
{
    std::string url = UserDefaults::standard().stringForKey(key);
    if (!isAllowedURL(url)) {
        if (!url.empty())
            logLine("The setting %.*s is not an http or https address; using the built-in one", int(key.size()),
                key.data());
        url = std::string(fallback);
    }
    while (url.size() > 1 && url.back() == '/')
        url.pop_back();
    return url;
}

Error HTTPClient::statusError(const HTTPResponse& response)
{
    std::string text;
    switch (response.status) {
    case 400:
        text = "The service refused the request (400 Bad Request)";
        break;
    case 401:
        text = "The sign-in has expired or was refused (401 Unauthorized)";
        break;
    case 403:
        text = "The service does not allow this (403 Forbidden)";
        break;
    case 404:
        text = "The service does not know this item (404 Not Found)";
        break;
    case 413:
        text = "The file is too large for the service (413)";
        break;
    case 429:
        text = "The service is busy; please try again later (429)";
        break;
    default:
        text = response.status >= 500
            ? "The service has a problem (" + std::to_string(response.status) + "); please try again later"
            : "The service answered " + std::to_string(response.status);
    }
    return Error { kURLErrorDomain, kURLErrorBadServerResponse, text };
}

bool HTTPClient::mayRedirect(std::string_view from, std::string_view to, bool withUsersData)
{
    const std::string here = origin(from), there = origin(to);
    if (here.empty() || there.empty() || (here.starts_with("https:") && !there.starts_with("https:")))
        return false;
    return !withUsersData || here == there;
}

namespace {

// What to do after one answer has arrived.
struct Step {
    enum Kind { Answer, Follow, Refuse } kind = Answer;
    std::string target; // Follow: the absolute address to go on to
    Error error; // Refuse: why the exchange ends here
};

// The one place an answer is read and judged. Its status, headers and the address its
// Location leads to are libcurl's own reading of it (libcurl follows nothing itself,
// and the client reads no byte of a head), so what is checked here is what the client
// then does: it goes on to `target` only, and only after the target has passed. A
// request with something of the user's (`sameOriginOnly`) goes on only within the
// origin of `url`; none goes from https to http or beyond http and https. An answer
// that libcurl took as final with an interim status (a 101 nobody asked for, whose
// "body" is another protocol or the real answer; a head cut off after a 100), with a
// status HTTP does not have, or naming several places to go is refused.
Step judgeAnswer(CURL* curl, const HTTPRequest& request, const std::string& url, int redirects, bool sameOriginOnly,
    HTTPResponse& response)
{
    const std::string where = HTTPClient::redactedURL(url);
    auto refuse = [](int code, std::string text) {
        return Step { Step::Refuse, {}, Error { kURLErrorDomain, code, std::move(text) } };
    };
    response.status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.headers.clear();
    if (response.status < 200)
        return refuse(kURLErrorBadServerResponse, "The server of " + where + " gave no final answer");
    if (response.status > 599)
        return refuse(
            kURLErrorBadServerResponse, "The server of " + where + " answered with a status HTTP does not have");
    int locations = 0;
    for (curl_header* header = curl_easy_nextheader(curl, CURLH_HEADER, -1, nullptr); header;
         header = curl_easy_nextheader(curl, CURLH_HEADER, -1, header)) {
        response.headers.emplace_back(header->name, header->value);
        locations += equalsIgnoringCase(header->name, "Location") ? 1 : 0;
    }
    if (locations > 1)
        return refuse(kURLErrorBadServerResponse, "The server of " + where + " named several addresses to go on to");
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!request.followRedirects || !isRedirectStatus(response.status) || !location || !*location)
        return {};
    const std::string target = location;
    if (redirects >= kMaxRedirects)
        return refuse(kURLErrorTooManyRedirects, "Too many redirects from " + where);
    if (HTTPClient::origin(target).empty())
        return refuse(kURLErrorUnsupportedURL, "Only http and https addresses can be reached (" + where + ")");
    if (!HTTPClient::mayRedirect(url, target, sameOriginOnly))
        return refuse(kURLErrorRedirectToOtherOrigin,
            where + " sent the request on to another address, where it was not followed");
    return { Step::Follow, target, {} };
}

// The headers of one request, as libcurl takes them; the body's own headers stay
// behind when a redirect drops the body.
bool appendHeaders(const HTTPRequest& request, bool withBody, bool streamedBody, curl_slist*& list)
{
    auto append = [&list](const std::string& line) {
        curl_slist* extended = curl_slist_append(list, line.c_str());
        if (extended)
            list = extended;
        return extended != nullptr;
    };
    for (const auto& [name, value] : request.headers)
        if ((withBody || !lowercase(name).starts_with("content-"))
            && !append(value.empty() ? name + ";" : name + ": " + value))
            return false;
    // Services answer an upload at once; waiting a second for "100 Continue" only slows them.
    return !(withBody && streamedBody) || append("Expect:");
}

} // namespace

bool HTTPClient::perform(const HTTPRequest& request, HTTPResponse& response, Error* error)
{
    response = HTTPResponse();
    if (!isAllowedURL(request.url))
        return fail(
            error, { kURLErrorDomain, kURLErrorUnsupportedURL, "Only http and https addresses can be reached" });
    if (request.cancellation && request.cancellation->isCancelled())
        return fail(error, { kURLErrorDomain, kURLErrorCancelled, "cancelled" });
    for (const auto& [name, value] : request.headers) {
        // A header line is one line: CR or LF in a value would start another.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return fail(error, { kURLErrorDomain, kURLErrorBadURL, "A request header is not valid" });
    }
    curlStarted();

    Exchange exchange;
    exchange.request = &request;
    exchange.response = &response;
    const bool hasBody = !request.body.empty() || !request.bodyFile.empty() || !request.form.empty()
        || (request.method != "GET" && request.method != "HEAD");
    const bool carriesUserData = hasBody
        || std::any_of(request.headers.begin(), request.headers.end(),
            [](const auto& header) { return !saysOnlyHowToAnswer(header.first); });

    FileDescriptor bodyFile, responseFile;
    if (!request.bodyFile.empty()) {
        bodyFile.fd = ::open(request.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info { };
        if (bodyFile.fd < 0 || ::fstat(bodyFile.fd, &info) != 0 || !S_ISREG(info.st_mode)
            || uint64_t(info.st_size) < request.bodyOffset)
            return fail(error, { kURLErrorDomain, kURLErrorCannotOpenFile, "The file to send could not be read" });
        const uint64_t available = uint64_t(info.st_size) - request.bodyOffset;
        exchange.bodyFd = bodyFile.fd;
        exchange.bodyEnd = request.bodyOffset + std::min(available, request.bodyLength.value_or(available));
    }

    Owned<CURL, curl_easy_cleanup> easy { curl_easy_init() };
    Owned<curl_mime, curl_mime_free> mime;
    if (!easy.handle)
        return fail(error, { kURLErrorDomain, kURLErrorUnknown, "The network library could not start" });
    CURL* curl = easy.handle;

    // libcurl follows nothing: each redirect is judged, then followed here (judgeAnswer).
    setSafeTransferOptions(curl, request.url, 0L, request.connectTimeout);
    // A proxy's own answer is not the service's.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (request.stallTimeout.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, long((request.stallTimeout.count() + 999) / 1000)));
    }
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &receiveBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &transferProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);

    if (!request.form.empty()) {
        mime.handle = curl_mime_init(curl);
        for (const HTTPFormPart& part : request.form) {
            curl_mimepart* field = curl_mime_addpart(mime.handle);
            curl_mime_name(field, part.name.c_str());
            if (part.file.empty()) {
                curl_mime_data(field, part.value.data(), part.value.size());
            } else {
                if (::access(part.file.c_str(), R_OK) != 0 || curl_mime_filedata(field, part.file.c_str()) != CURLE_OK)
                    return fail(
                        error, { kURLErrorDomain, kURLErrorCannotOpenFile, "The file to send could not be read" });
                curl_mime_filename(
                    field, (part.fileName.empty() ? part.file.filename().string() : part.fileName).c_str());
                if (!part.contentType.empty())
                    curl_mime_type(field, part.contentType.c_str());
            }
        }
    }

    if (!request.responseFile.empty()) {
        responseFile.fd = ::open(request.responseFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (responseFile.fd < 0)
            return fail(
                error, { kURLErrorDomain, kURLErrorCannotWriteToFile, "The download file could not be created" });
        exchange.responseFd = responseFile.fd;
    }
    // Whether what reached the download file is part of what was asked for: the final
    // answer, a success the client took, whose transfer broke off.
    bool partOfTheAnswer = false;
    // Every failure ends here, and only here is it decided what stays of the answer:
    // what arrived of an answer that is part of what was asked for, in a file kept to
    // resume from. Anything else (a body in memory, a redirect's body, an answer refused
    // for its form or its size, an error page cut short, a file not written whole) is
    // gone, so that no caller can take it for the start of the data.
    auto failWith = [&](Error failure, const std::string& url) {
        logLine("HTTP %s %s failed: %s", request.method.c_str(), redactedURL(url).c_str(), failure.description.c_str());
        response.body.clear();
        const bool keep = request.keepPartialResponseFile && partOfTheAnswer;
        if (exchange.responseFd >= 0 && !keep && (!request.keepPartialResponseFile || !emptied(exchange.responseFd))) {
            std::error_code ignored;
            std::filesystem::remove(request.responseFile, ignored);
        }
        return fail(error, std::move(failure));
    };

    const auto deadline = std::chrono::steady_clock::now() + request.totalTimeout;
    std::string url = request.url;
    std::string method = request.method;
    // Whether the request's body still goes with it: a 303, or a 301 or 302 after a POST,
    // turns the request into a GET without one, as browsers and services expect.
    bool withBody = true;
    for (int redirects = 0;; ++redirects) {
        if (request.cancellation && request.cancellation->isCancelled())
            return failWith({ kURLErrorDomain, kURLErrorCancelled, "cancelled" }, url);
        if (request.totalTimeout.count() > 0) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return failWith(
                    { kURLErrorDomain, kURLErrorTimedOut, "The request to " + redactedURL(url) + " timed out" }, url);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(left.count()));
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
        if (!withBody) {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            if (method == "HEAD")
                curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (mime.handle) {
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.handle);
            if (method != "POST")
                curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (exchange.bodyFd >= 0) {
            exchange.bodyPosition = request.bodyOffset;
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(exchange.bodyEnd - exchange.bodyPosition));
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, &sendBody);
            curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &seekBody);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, &exchange);
            if (method != "PUT")
                curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "GET") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            if (method != "POST")
                curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        Owned<curl_slist, curl_slist_free_all> headers;
        if (!appendHeaders(request, withBody, exchange.bodyFd >= 0, headers.handle))
            return failWith({ kURLErrorDomain, kURLErrorUnknown, "Out of memory" }, url);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.handle);

        // Each hop's answer starts the body afresh: a redirect's body is never the response.
        response.body.clear();
        if (exchange.responseFd >= 0 && !emptied(exchange.responseFd))
            return failWith(
                { kURLErrorDomain, kURLErrorCannotWriteToFile, "The download could not be written to disk" }, url);

        const CURLcode result = curl_easy_perform(curl);
        const Step step = judgeAnswer(curl, request, url, redirects, carriesUserData, response);
        response.effectiveURL = url;
        partOfTheAnswer = step.kind == Step::Answer && response.isSuccess() && !exchange.tooLarge;
        if (result != CURLE_OK) {
            response.brokeOff = partOfTheAnswer && !exchange.writeFailed && result != CURLE_ABORTED_BY_CALLBACK;
            return failWith(transportError(result, exchange, url), url);
        }
        partOfTheAnswer = false;
        if (step.kind == Step::Refuse)
            return failWith(step.error, url);
        if (step.kind == Step::Answer)
            break;
        const long status = response.status;
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            withBody = false;
            if (method != "HEAD")
                method = "GET";
        }
        url = step.target;
    }

    if (exchange.responseFd >= 0 && ::fsync(exchange.responseFd) != 0)
        return failWith(
            { kURLErrorDomain, kURLErrorCannotWriteToFile, "The download could not be written to disk" }, url);
    // Progress ends at the total, whatever the last callback saw.
    if (request.uploadProgress && withBody
        && (exchange.bodyFd >= 0 || !request.form.empty() || !request.body.empty())) {
        curl_off_t sent = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
        const uint64_t total = std::max<uint64_t>(uint64_t(sent), exchange.uploadReported);
        if (total > exchange.uploadReported)
            request.uploadProgress(total, total);
    }
    logLine("HTTP %s %s -> %ld", request.method.c_str(), redactedURL(response.effectiveURL).c_str(), response.status);
    return true;
}

void HTTPClient::performAsync(HTTPRequest request, Completion done)
{
    GlobalQueue::async([request = std::move(request), done = std::move(done)]() mutable {
        auto response = std::make_shared<HTTPResponse>();
        auto error = std::make_shared<Error>();
        const bool ok = perform(request, *response, error.get());
        MainRunLoop::main().dispatchAsync(
            [ok, response, error, done = std::move(done)] { done(ok, std::move(*response), std::move(*error)); });
    });
}
