// What a server answers the HTTP client, byte for byte: "{other}" in the input stands
// for another host's address (http://127.0.0.2:port), "{other-host}" for its host and
// port alone. The answer comes from a loopback server, to every request it gets; the
// requests carry the user's token and a body, one of them downloads to a file kept to
// resume from. The client knows an answer only as libcurl read it, so libcurl's own
// reading of the same bytes is the yardstick:
// - an exchange that succeeds brings exactly libcurl's status (one HTTP has), headers
//   and body;
// - one that fails leaves no body, and nothing in the download but what arrived of a
//   success that broke off, as libcurl handed it on; only such a one says it broke off
//   (the one failure a download resumes from);
// - nothing reaches the other host (not even a connection).

#include "CurlReading.h"
#include "FuzzSupport.h"
#include "HTTPClient.h"
#include "RawHTTPServer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

std::mutex answerMutex;
std::string currentAnswer;

std::string substituted(std::string text, const std::string& placeholder, const std::string& value)
{
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

std::string contents(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The promise of one exchange, against libcurl's reading of the answer.
void check(bool ok, const HTTPResponse& response, const std::string& body, const TestSupport::CurlReading& libcurl)
{
    if (response.brokeOff && (ok || !response.isSuccess()))
        FuzzSupport::broken("an exchange said it broke off that was no failed success");
    if (ok) {
        if (response.status < 200 || response.status > 599)
            FuzzSupport::broken("an exchange succeeded with a status that is no final answer of HTTP's");
        if (!libcurl.completed || response.status != libcurl.status || response.headers != libcurl.headers
            || body != libcurl.body)
            FuzzSupport::broken("an exchange succeeded with another answer than libcurl read");
        return;
    }
    if (!response.body.empty())
        FuzzSupport::broken("a failed exchange left a body");
    if (body.empty())
        return;
    const auto locations = std::count_if(response.headers.begin(), response.headers.end(), [](const auto& header) {
        return header.first.size() == 8 && strncasecmp(header.first.c_str(), "Location", 8) == 0;
    });
    if (!response.isSuccess() || locations > 1 || !libcurl.body.starts_with(body))
        FuzzSupport::broken("a failed download kept bytes of an answer that is not a success libcurl read");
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
    const TestSupport::CurlReading libcurl = TestSupport::readWithCurl(service.url("/2/files/list_folder"));

    HTTPRequest post;
    post.method = "POST";
    post.url = service.url("/2/files/list_folder");
    post.headers = { { "Authorization", "Bearer SECRET" }, { "Content-Type", "application/json" } };
    post.body = R"({"path":""})";
    post.connectTimeout = post.stallTimeout = std::chrono::seconds(2);
    post.totalTimeout = std::chrono::seconds(5);
    HTTPResponse response;
    bool ok = HTTPClient::perform(post, response);
    check(ok, response, response.body, libcurl);

    HTTPRequest download = post;
    download.body.clear();
    download.headers.emplace_back("Range", "bytes=100-");
    download.responseFile = FuzzSupport::scratch() / "download.part";
    download.keepPartialResponseFile = true;
    std::error_code ignored;
    std::filesystem::remove(download.responseFile, ignored);
    ok = HTTPClient::perform(download, response);
    check(ok, response, contents(download.responseFile), libcurl);

    if (other.connections() != 0)
        FuzzSupport::broken("a request with the user's token reached another host");
    return 0;
}
