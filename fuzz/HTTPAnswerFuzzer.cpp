// What a server answers the HTTP client, byte for byte: "{other}" in the input stands
// for another host's address (http://127.0.0.2:port), "{other-host}" for its host and
// port alone. The answer comes from a loopback server, to every request it gets; the
// requests carry the user's token and a body, one of them downloads to a file. Whatever
// the answer, nothing reaches the other host (not even a connection), and a download
// that failed on a redirect (refused, or cut short) or on an answer refused for its
// form keeps no byte of that answer.

#include "FuzzSupport.h"
#include "HTTPClient.h"
#include "RawHTTPServer.h"

#include <mutex>
#include <string>

namespace {

std::mutex answerMutex;
std::string currentAnswer;

std::string substituted(std::string text, const std::string& placeholder, const std::string& value)
{
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TestSupport::RawHTTPServer other(
        [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }, "127.0.0.2");
    static TestSupport::RawHTTPServer service([](const std::string&) {
        std::lock_guard lock(answerMutex);
        return currentAnswer;
    });
    const std::string origin = other.origin();
    {
        std::lock_guard lock(answerMutex);
        currentAnswer = substituted(
            substituted(std::string(reinterpret_cast<const char*>(data), size), "{other-host}", origin.substr(7)),
            "{other}", origin);
    }

    HTTPRequest post;
    post.method = "POST";
    post.url = service.url("/2/files/list_folder");
    post.headers = { { "Authorization", "Bearer SECRET" }, { "Content-Type", "application/json" } };
    post.body = R"({"path":""})";
    post.connectTimeout = post.stallTimeout = std::chrono::seconds(2);
    post.totalTimeout = std::chrono::seconds(5);
    HTTPResponse response;
    HTTPClient::perform(post, response);

    HTTPRequest download = post;
    download.body.clear();
    download.responseFile = FuzzSupport::scratch() / "download.part";
    download.keepPartialResponseFile = true;
    std::error_code ignored;
    std::filesystem::remove(download.responseFile, ignored);
    Error error;
    if (!HTTPClient::perform(download, response, &error)) {
        const bool redirect = response.status >= 300 && response.status < 400 && response.status != 304;
        const bool refused = error.code == kURLErrorRedirectToOtherOrigin || error.code == kURLErrorTooManyRedirects
            || error.code == kURLErrorUnsupportedURL || error.code == kURLErrorBadServerResponse;
        if ((redirect || refused) && std::filesystem::exists(download.responseFile)
            && std::filesystem::file_size(download.responseFile) != 0)
            FuzzSupport::broken("a redirect's or a refused answer's body was left in a download");
    }

    if (other.connections() != 0)
        FuzzSupport::broken("a request with the user's token reached another host");
    return 0;
}
