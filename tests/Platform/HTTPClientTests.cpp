#include "AtomicFile.h"
#include "CurlReading.h"
#include "HTTPClient.h"
#include "LoopbackServer.h"
#include "MainRunLoop.h"
#include "RawHTTPServer.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using TestSupport::LoopbackServer;

namespace {

// Writes contents byte for byte into a file under the test's home and returns its path.
fs::path writeFile(const std::string& name, const std::string& contents)
{
    const fs::path path = TestSupport::home() / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// Bytes that vary from position to position: i * 7 cycles through byte values, and i / 251 shifts
// the cycle every 251 bytes, so a slice taken at a wrong offset does not compare equal. For
// instance byte 1 is 7, and byte 251 is (1757 + 1) & 0xFF = 222.
std::string patterned(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

} // namespace

TEST(HTTPClient, ExchangesFollowRedirectsAndLogNoQueryHeaderOrBody)
{
    LoopbackServer fake;
    std::string seenAuthorization, seenBody;
    // A GET on /moved is redirected within the same server to /data?x=1, whose query the log must
    // not show.
    fake.server().Get(
        "/moved", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/data?x=1"); });
    // The POST handler keeps what arrived so the header and body can be compared with what was
    // sent.
    fake.server().Post("/data", [&](const httplib::Request& request, httplib::Response& response) {
        seenAuthorization = request.get_header_value("Authorization");
        seenBody = request.body;
        response.set_content(R"({"ok":true})", "application/json");
        response.set_header("X-Answer", "42");
    });
    fake.server().Get("/data", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("got " + request.get_param_value("x"), "text/plain");
    });
    fake.start();

    // Everything the client writes to standard error from here until GetCapturedStderr is checked
    // below.
    testing::internal::CaptureStderr();
    HTTPRequest post;
    post.method = "POST";
    // The token rides in the query string, one of the places the log must leave out.
    post.url = fake.url("/data?access_token=SECRET-IN-QUERY");
    post.headers = { { "Authorization", "Bearer SECRET-TOKEN" }, { "Content-Type", "application/json" } };
    post.body = R"({"password":"SECRET-BODY"})";
    HTTPResponse response;
    Error error;
    ASSERT_TRUE(HTTPClient::perform(post, response, &error)) << error.description;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    // The header was set as "X-Answer", so finding it as "x-answer" shows header names match
    // without regard to case.
    EXPECT_EQ(response.header("x-answer"), "42");
    EXPECT_EQ(seenAuthorization, "Bearer SECRET-TOKEN");
    EXPECT_EQ(seenBody, post.body);

    HTTPRequest get;
    get.url = fake.url("/moved");
    ASSERT_TRUE(HTTPClient::perform(get, response, &error)) << error.description;
    EXPECT_EQ(response.body, "got 1");
    // effectiveURL is the address of the answer finally read, after the redirect.
    EXPECT_EQ(response.effectiveURL, fake.url("/data?x=1"));
    const std::string log = testing::internal::GetCapturedStderr();
    // The log line carries the method, the address without its query, an arrow and the status.
    EXPECT_NE(log.find("HTTP POST " + fake.url("/data") + " -> 200"), std::string::npos) << log;
    // No part of the query token, the Authorization value or the body reaches the log.
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    EXPECT_EQ(log.find("x=1"), std::string::npos) << log;
}

// Whatever is the user's (a credential, a body, a path of theirs in an argument header)
// goes only where it was addressed: a redirect of any 3xx within the origin is
// followed, one to another host or port is refused before anything reaches it; a plain
// GET goes wherever it is sent. A 303, and a 301 or 302 after a POST, go on as a GET
// without the body or its type; every other redirect sends the same request again.
TEST(HTTPClient, WhatIsTheUsersFollowsRedirectsOnlyWithinItsOrigin)
{
    // Every redirect status is tried, unusual ones such as 305 and 399 among them.
    const int statuses[] = { 300, 301, 302, 303, 305, 307, 308, 399 };
    // OtherHost records every request it gets; the test ends by requiring that list to be empty.
    TestSupport::OtherHost other;
    LoopbackServer service;
    LoopbackServer otherPort;
    // here echoes "method|Authorization|body size or part count|typed or untyped", so the final
    // body shows what a redirect carried on; a POST of 20 body bytes that went on unchanged reads
    // "POST||20|typed".
    auto here = [](const httplib::Request& request, httplib::Response& response) {
        const std::string sent = request.files.empty() ? std::to_string(request.body.size())
                                                       : "parts " + std::to_string(request.files.size());
        response.set_content(request.method + "|" + request.get_header_value("Authorization") + "|" + sent + "|"
                + (request.has_header("Content-Type") ? "typed" : "untyped"),
            "text/plain");
    };
    // The server on the other port answers any path and method, so a redirect there that was
    // followed would come back as a success, not a connection error.
    otherPort.server().Get(".*", here);
    otherPort.server().Post(".*", here);
    otherPort.server().Put(".*", here);
    otherPort.start();
    for (const int status : statuses) {
        const std::string code = std::to_string(status);
        // Each status gets three routes: to another host, to the same host on another port, and to
        // a relative address within the origin whose query names the status.
        TestSupport::redirect(service.server(), "/away-" + code, status, other.url("/stolen"));
        TestSupport::redirect(service.server(), "/port-" + code, status, otherPort.url("/stolen"));
        TestSupport::redirect(service.server(), "/near-" + code, status, "/here?from=" + code);
    }
    service.server().Get("/here", here);
    service.server().Post("/here", here);
    service.server().Put("/here", here);
    service.start();
    // 100000 patterned bytes, sent both as a raw body file and as a form part.
    const fs::path song = writeFile("song.m4a", patterned(100000));

    struct Kind {
        const char* name;
        std::string method;
        HTTPFields headers {};
        std::string body {};
        fs::path bodyFile {};
        std::vector<HTTPFormPart> form {};
        std::string sent = "0"; // what the service sees of the body
    };
    const Kind kinds[] = {
        { .name = "GET with a token", .method = "GET", .headers = { { "Authorization", "Bearer SECRET" } } },
        { .name = "GET with a path of the user's",
            .method = "GET",
            .headers = { { "Service-API-Arg", R"({"path":"/SECRET.wav"})" } } },
        { .name = "POST with a secret body", .method = "POST", .body = "client_secret=SECRET", .sent = "20" },
        { .name = "PUT with a token and a body",
            .method = "PUT",
            .headers = { { "Authorization", "Bearer SECRET" } },
            .body = "SECRET",
            .sent = "6" },
        { .name = "upload of a file",
            .method = "POST",
            .headers = { { "Content-Type", "audio/mp4" } },
            .bodyFile = song,
            .sent = "100000" },
        { .name = "upload of a form",
            .method = "POST",
            .form = { { "title", "My Song", {}, {}, {} }, { "asset", {}, song, {}, {} } },
            .sent = "parts 2" },
    };
    // Six kinds times eight statuses; each pair tries both routes away and then the route within
    // the origin.
    for (const Kind& kind : kinds) {
        for (const int status : statuses) {
            const std::string code = std::to_string(status);
            SCOPED_TRACE(std::string(kind.name) + " " + code);
            auto request = [&](const std::string& path) {
                HTTPRequest made;
                made.method = kind.method;
                made.url = service.url(path);
                made.headers = kind.headers;
                made.body = kind.body;
                made.bodyFile = kind.bodyFile;
                made.form = kind.form;
                return made;
            };
            HTTPResponse response;
            Error error;
            for (const char* away : { "/away-", "/port-" }) {
                EXPECT_FALSE(HTTPClient::perform(request(away + code), response, &error)) << away;
                // A different port is another origin just as a different host is, and both are
                // refused with the same code.
                EXPECT_EQ(error.code, kURLErrorRedirectToOtherOrigin) << away << error.description;
            }
            ASSERT_TRUE(HTTPClient::perform(request("/near-" + code), response, &error)) << error.description;
            EXPECT_EQ(response.effectiveURL, service.url("/here?from=" + code));
            const bool hasBody = kind.sent != "0";
            // Worked cases: a POST with a body redirected by 302 arrives as "GET||0|untyped"; a
            // PUT redirected by 302 keeps its method and arrives as "PUT|Bearer SECRET|6|typed"; a
            // GET with a token redirected by 303 keeps the token within the origin and arrives as
            // "GET|Bearer SECRET|0|untyped".
            const bool dropsBody = status == 303 || ((status == 301 || status == 302) && kind.method == "POST");
            // The expected token is the Authorization value only when that is the kind's first
            // header, since here echoes no other header.
            const std::string token = kind.headers.empty() || kind.headers[0].first != "Authorization"
                ? std::string()
                : kind.headers[0].second;
            EXPECT_EQ(response.body,
                dropsBody ? "GET|" + token + "|0|untyped"
                          : kind.method + "|" + token + "|" + kind.sent + "|" + (hasBody ? "typed" : "untyped"));
        }
    }
    // No request of any kind, after any status, reached the other host.
    EXPECT_TRUE(other.requests().empty()) << other.requests().front();

    // A GET carrying only an Accept header holds nothing of the user's, so it follows the redirect
    // to the other port and reaches the handler there.
    for (const int status : statuses) {
        HTTPRequest plain;
        plain.url = service.url("/port-" + std::to_string(status));
        plain.headers = { { "Accept", "application/json" } };
        HTTPResponse response;
        Error error;
        ASSERT_TRUE(HTTPClient::perform(plain, response, &error)) << status << " " << error.description;
        EXPECT_EQ(response.body, "GET||0|untyped") << status;
    }

    // Not following at all: the redirect is the answer.
    HTTPRequest token;
    // With followRedirects off, the 307 itself is the answer: perform succeeds and reports that
    // status.
    token.method = "POST";
    token.url = service.url("/near-307");
    token.body = "code=SECRET";
    token.followRedirects = false;
    HTTPResponse response;
    // Called without an error pointer.
    ASSERT_TRUE(HTTPClient::perform(token, response));
    EXPECT_EQ(response.status, 307);
}

namespace {

// The path of a request's head ("POST /path HTTP/1.1").
std::string pathOf(const std::string& head)
{
    // Worked example: for "POST /path HTTP/1.1" start is 5, the next space is at 10, and the
    // result is "/path".
    const size_t start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

// Builds a whole answer whose Content-Length matches the body and which closes the connection
// after it; each header in headers must already end with CRLF, or headers must be empty.
std::string answer(const std::string& statusLine, const std::string& headers, const std::string& body)
{
    return statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

// Every way of asking the client offers, each carrying something of the user's but
// the last: a token, a path in an argument header, a JSON body, a slice of a file, a
// multipart upload, a download to a file (resumed, kept when it breaks off), a download
// to a file (removed when it fails), a plain GET.
std::vector<std::pair<std::string, HTTPRequest>> everyRequestShape(const fs::path& song)
{
    // Eight shapes in a fixed order; JudgesARedirect's count of requests to /final relies on there
    // being eight.
    std::vector<std::pair<std::string, HTTPRequest>> shapes;
    // Each shape starts from a default request, which stays a GET where the lambda sets no method;
    // the caller fills in url later.
    auto add = [&](const std::string& name, auto&& shape) {
        HTTPRequest request;
        shape(request);
        shapes.emplace_back(name, std::move(request));
    };
    add("GET with a token", [](HTTPRequest& r) { r.headers = { { "Authorization", "Bearer SECRET-TOKEN" } }; });
    add("GET with a path of the user's", [](HTTPRequest& r) {
        r.headers = { { "Dropbox-API-Arg", R"({"path":"/SECRET-PATH.wav"})" } };
    });
    add("POST with a JSON body", [](HTTPRequest& r) {
        r.method = "POST";
        r.headers = { { "Content-Type", "application/json" } };
        r.body = R"({"path":"/SECRET-FOLDER"})";
    });
    add("PUT of a file's slice", [&](HTTPRequest& r) {
        r.method = "PUT";
        r.headers = { { "Content-Type", "video/mp4" } };
        r.bodyFile = song;
        // The upload starts at byte 1000 of the song, so what is sent is the file from that offset
        // on.
        r.bodyOffset = 1000;
    });
    add("multipart upload", [&](HTTPRequest& r) {
        r.method = "POST";
        // Form parts are given as name, value, file, file name and content type; the second part's
        // content comes from the song file.
        r.form = { { "track[title]", "SECRET-TITLE", {}, {}, {} }, { "track[asset_data]", {}, song, {}, "audio/mp4" } };
    });
    add("download to a file", [](HTTPRequest& r) {
        r.method = "POST";
        // A Range header with keepPartialResponseFile set is a resumed download: on failure the
        // file stays, to be continued from.
        r.headers = { { "Authorization", "Bearer SECRET-TOKEN" }, { "Range", "bytes=100-" } };
        r.responseFile = TestSupport::home() / "download.part";
        r.keepPartialResponseFile = true;
    });
    add("download to a file, nothing kept", [](HTTPRequest& r) {
        r.headers = { { "Authorization", "Bearer SECRET-TOKEN" } };
        // Without keepPartialResponseFile, the download file is expected to be gone after a
        // failure.
        r.responseFile = TestSupport::home() / "download.bin";
    });
    add("plain GET", [](HTTPRequest& r) { r.headers = { { "Accept", "application/json" } }; });
    return shapes;
}

// After a failed exchange: no body, and a download file empty (one kept to resume from)
// or gone. The file is removed for the next exchange.
void expectNothingKept(const HTTPRequest& request, const HTTPResponse& response)
{
    EXPECT_EQ(response.body, "");
    // A request with no download file has only the in-memory body to check.
    if (request.responseFile.empty())
        return;
    if (request.keepPartialResponseFile) {
        std::string kept;
        EXPECT_TRUE(readWholeFile(request.responseFile, kept));
        EXPECT_EQ(kept, "");
    } else {
        EXPECT_FALSE(fs::exists(request.responseFile));
    }
    // Removing the file lets the next exchange with the same request write it afresh, since
    // perform will not replace an existing file.
    fs::remove(request.responseFile);
}

// What an exchange brought: the download file's bytes (the file is removed for the next
// exchange), else the body.
std::string broughtBy(const HTTPRequest& request, const HTTPResponse& response)
{
    if (request.responseFile.empty())
        return response.body;
    // A download goes to the file, so the in-memory body stays empty.
    EXPECT_EQ(response.body, "");
    std::string saved;
    EXPECT_TRUE(readWholeFile(request.responseFile, saved));
    fs::remove(request.responseFile);
    return saved;
}

} // namespace

// A redirect is judged on the answer that is followed, read once, by libcurl. An answer
// that names two places to go (the other host first or last) or whose status line
// libcurl would have to guess at is refused for every request; one that leads to
// another host is refused for every request with something of the user's; one whose
// connection drops before its body is whole ends the exchange. Nothing reaches the
// other host (not even a connection), the answer's body does not end up in a
// download, and none of these exchanges reports success.
TEST(HTTPClient, JudgesARedirectOnTheAnswerItWouldFollow)
{
    TestSupport::RawHTTPServer other(
        [](const std::string&) { return answer("HTTP/1.1 200 OK", "", "stolen"); }, "127.0.0.2");
    const std::string away = other.url("/stolen");
    std::mutex mutex;
    std::vector<std::string> paths;
    // "/<status>/<form>" answers a redirect in that form; anything else is the place
    // within the origin a redirect could lead to.
    TestSupport::RawHTTPServer service([&](const std::string& head) {
        const std::string path = pathOf(head);
        {
            // The handler runs on the server's thread while the test thread reads paths at the
            // end, so both go through the mutex.
            std::lock_guard lock(mutex);
            paths.push_back(path);
        }
        // Worked example: "/307/one" has '/' at index 4 and is a redirect form, while "/final" has
        // 'a' there and gets the final answer.
        if (path.size() < 6 || path[4] != '/')
            return answer("HTTP/1.1 200 OK", "", "FINAL");
        // For "/307/one", status is "307" and form is "one".
        const std::string status = path.substr(1, 3), form = path.substr(5);
        if (form == "one")
            return answer("HTTP/1.1 " + status + " Moved", "Location: " + away + "\r\n", "MOVED");
        if (form == "other-first")
            return answer("HTTP/1.1 " + status + " Moved", "Location: " + away + "\r\nLocation: /final\r\n", "MOVED");
        if (form == "other-last")
            return answer("HTTP/1.1 " + status + " Moved", "Location: /final\r\nLocation: " + away + "\r\n", "MOVED");
        if (form == "two-spaces")
            return answer("HTTP/1.1  " + status, "Location: " + away + "\r\n", "MOVED");
        // The 103 interim answer carries a Location within the origin, but the final answer after
        // it points to the other host.
        if (form == "interim-then-other")
            return "HTTP/1.1 103 Early Hints\r\nLocation: /final\r\n\r\n"
                + answer("HTTP/1.1 " + status + " Moved", "Location: " + away + "\r\n", "MOVED");
        if (form == "interim-then-two-spaces")
            return "HTTP/1.1 100 Continue\r\n\r\n"
                + answer("HTTP/1.1  " + status, "Location: " + away + "\r\n", "MOVED");
        // Content-Length promises 100 bytes but only the five of "MOVED" arrive before the
        // connection closes; one form points away, the other within the origin.
        if (form == "one-cut-short" || form == "near-cut-short")
            return "HTTP/1.1 " + status + " Moved\r\nLocation: " + (form == "one-cut-short" ? away : "/final")
                + "\r\nContent-Length: 100\r\nConnection: close\r\n\r\nMOVED";
        // Any other form, "near" among them, redirects within the origin to /final.
        return answer("HTTP/1.1 " + status + " Moved", "Location: /final\r\n", "MOVED");
    });
    struct Form {
        const char* path;
        int error;
        bool onlyTheUsers; // a plain GET may follow it
    };
    // Eight forms. A plain GET skips the four marked onlyTheUsers, since it may follow a redirect
    // to another host.
    const Form forms[] = {
        { "one", kURLErrorRedirectToOtherOrigin, true },
        { "other-first", kURLErrorBadServerResponse, false },
        { "other-last", kURLErrorBadServerResponse, false },
        // libcurl reads the status of a line spaced so as its own: the redirect it is.
        { "two-spaces", kURLErrorRedirectToOtherOrigin, true },
        { "interim-then-two-spaces", kURLErrorRedirectToOtherOrigin, true },
        // The interim answer's Location is not the final answer's.
        { "interim-then-other", kURLErrorRedirectToOtherOrigin, true },
        { "one-cut-short", kURLErrorNetworkConnectionLost, false },
        { "near-cut-short", kURLErrorNetworkConnectionLost, false },
    };
    const fs::path song = writeFile("song.m4a", patterned(200000));
    // The vector returned by everyRequestShape lives for the whole loop; each request is reused,
    // with only its url changed per status and form.
    for (auto& [name, request] : everyRequestShape(song)) {
        const bool plain = name == "plain GET";
        for (const int status : { 300, 301, 302, 303, 305, 307, 308, 399 }) {
            for (const Form& form : forms) {
                if (plain && form.onlyTheUsers)
                    continue;
                SCOPED_TRACE(name + " " + std::to_string(status) + " " + form.path);
                request.url = service.url("/" + std::to_string(status) + "/" + form.path);
                HTTPResponse response;
                Error error;
                // Each form fails with its own code, and the response is never counted as a
                // success.
                EXPECT_FALSE(HTTPClient::perform(request, response, &error));
                EXPECT_EQ(error.code, form.error) << error.description;
                EXPECT_FALSE(response.isSuccess());
                // A download kept for resuming must be empty, since nothing of a refused redirect
                // belongs in it.
                expectNothingKept(request, response);
            }
            // Within the origin, every shape goes on and reads the final answer alone.
            request.url = service.url("/" + std::to_string(status) + "/near");
            HTTPResponse response;
            Error error;
            ASSERT_TRUE(HTTPClient::perform(request, response, &error)) << name << " " << error.description;
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(broughtBy(request, response), "FINAL") << name;
        }
    }
    // No connection at all reached the other host, so the refusal comes before any connection
    // there is made.
    EXPECT_EQ(other.connections(), 0);
    EXPECT_EQ(other.received(), "");
    // The lock covers the read of paths. Only the "near" redirects may reach /final, eight shapes
    // times eight statuses being 64, so the /final named beside the other host, the interim
    // answer's /final and the cut-short one's were never fetched.
    std::lock_guard lock(mutex);
    // libcurl's own choice of two is not followed either.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/final"), 8 * 8) << "one per status and request shape";
}

// Answers whose head libcurl and a reader of its own would end in different places. The
// client knows each only as libcurl read it, for every way of asking: where libcurl took
// no final answer of HTTP's (a 101 nobody asked for and what follows it, a head cut off
// after an interim answer, an empty line where an answer should start, a status HTTP
// does not have) the exchange fails and leaves nothing, in memory or in a download file
// kept to resume from; otherwise it brings libcurl's status, headers and body, however
// odd its head (a line beginning with CR ends it for libcurl). Only a success that broke
// off leaves what arrived of it, and only in a download kept to resume from.
TEST(HTTPClient, KnowsAnAnswerOnlyAsLibcurlReadIt)
{
    // The other host is counted at the end to show that no row led there.
    TestSupport::RawHTTPServer other(
        [](const std::string&) { return answer("HTTP/1.1 200 OK", "", "stolen"); }, "127.0.0.2");
    // The rest of a head with a five-byte body, appended after status lines in the rows.
    const std::string hello = "Content-Length: 5\r\n\r\nhello";
    enum class Reading {
        Refused, // fails with `error`, nothing kept
        Answer, // a 200 bringing `body`
        AsLibcurlReadsIt, // whatever libcurl alone makes of it, to the byte
        BrokenOff, // fails with `error`; a download kept to resume from holds `body`
    };
    struct Row {
        const char* name;
        std::string bytes;
        Reading reading;
        std::string body = {};
        int error = 0;
    };
    // Rows are served by index: the row at position i answers the path "/i".
    const std::vector<Row> rows = {
        { "a 100, then the answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + hello, Reading::Answer,
            "hello" },
        { "a 103 with a header, then the answer",
            "HTTP/1.1 103 Early Hints\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\n" + hello, Reading::Answer, "hello" },
        { "a 101 nobody asked for, then an answer",
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nHTTP/1.1 200 OK\r\n" + hello, Reading::Refused, {},
            kURLErrorBadServerResponse },
        { "a 101, then a redirect to another host",
            "HTTP/1.1 101 Switching Protocols\r\n\r\n"
                + answer("HTTP/1.1 307 Moved", "Location: " + other.url("/stolen") + "\r\n", "MOVED"),
            Reading::Refused, {}, kURLErrorBadServerResponse },
        { "a head cut off after a 100", "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n", Reading::Refused, {},
            kURLErrorBadServerResponse },
        { "an empty line where the answer after a 100 starts",
            "HTTP/1.1 100 Continue\r\n\r\n\r\nHTTP/1.1 200 OK\r\n" + hello, Reading::Refused, {},
            kURLErrorBadServerResponse },
        { "a status HTTP does not have", "HTTP/1.1 999 Odd\r\n" + hello, Reading::Refused, {},
            kURLErrorBadServerResponse },
        { "a header line beginning with CR", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\rX-B: 2\r\n" + hello,
            Reading::AsLibcurlReadsIt },
        { "a header line beginning with CR after the length",
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\rX-B: 2\r\n\r\nhello", Reading::AsLibcurlReadsIt },
        { "a line of CR CR LF", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\r\nhello", Reading::AsLibcurlReadsIt },
        { "folded header lines", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  folded\r\n\tmore\r\n" + hello,
            Reading::AsLibcurlReadsIt },
        { "lines ended by LF alone", "HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 5\n\nhello", Reading::AsLibcurlReadsIt },
        { "a head that never ends", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", Reading::AsLibcurlReadsIt },
        { "two spaces in the status line", "HTTP/1.1  200 OK\r\n" + hello, Reading::AsLibcurlReadsIt },
        { "a success that breaks off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", Reading::BrokenOff,
            "hello", kURLErrorNetworkConnectionLost },
        { "a 100, then a success that breaks off",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\nhello",
            Reading::BrokenOff, "hello", kURLErrorNetworkConnectionLost },
        { "an error page that breaks off", "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\noops", Reading::Refused, {},
            kURLErrorNetworkConnectionLost },
        { "a redirect that breaks off", "HTTP/1.1 307 Moved\r\nLocation: /0\r\nContent-Length: 100\r\n\r\nMOVED",
            Reading::Refused, {}, kURLErrorNetworkConnectionLost },
    };
    // "/<row>" answers that row's bytes, to every request.
    TestSupport::RawHTTPServer service(
        [&](const std::string& head) { return rows.at(std::stoul(pathOf(head).substr(1))).bytes; });
    const fs::path song = writeFile("song.m4a", patterned(200000));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string path = "/" + std::to_string(i);
        // libcurl alone reads each row once, giving the reference status, headers and body; the
        // server answers a row's bytes to every request, so one reference serves every shape.
        const TestSupport::CurlReading libcurl = TestSupport::readWithCurl(service.url(path));
        // Every shape meets every row: 18 rows times 8 shapes.
        for (auto& [name, request] : everyRequestShape(song)) {
            SCOPED_TRACE(name + ": " + row.name);
            request.url = service.url(path);
            HTTPResponse response;
            Error error;
            const bool ok = HTTPClient::perform(request, response, &error);
            switch (row.reading) {
            case Reading::Answer:
                ASSERT_TRUE(ok) << error.description;
                EXPECT_EQ(response.status, 200);
                // The 103 row's X-Interim header must not appear among the final answer's headers.
                EXPECT_EQ(response.header("X-Interim"), "") << "an interim answer's header is not the answer's";
                EXPECT_EQ(broughtBy(request, response), row.body);
                break;
            case Reading::AsLibcurlReadsIt:
                // Checks the row's own premise first: if libcurl did not complete with a 200, the
                // row belongs in another group.
                ASSERT_TRUE(libcurl.completed && libcurl.status == 200) << "libcurl reads a 200";
                ASSERT_TRUE(ok) << error.description;
                EXPECT_EQ(response.status, libcurl.status);
                // Headers are compared as a whole, so a folded or CR-led line must be split or
                // joined just as libcurl does it.
                EXPECT_EQ(response.headers, libcurl.headers);
                EXPECT_EQ(broughtBy(request, response), libcurl.body);
                break;
            case Reading::Refused:
                EXPECT_FALSE(ok);
                EXPECT_EQ(error.code, row.error) << error.description;
                // A row that broke off but is not a success, like the 500 cut short, is not marked
                // brokeOff, so nothing of it is resumed.
                EXPECT_FALSE(response.brokeOff) << "nothing of it is worth resuming";
                expectNothingKept(request, response);
                break;
            case Reading::BrokenOff:
                EXPECT_FALSE(ok);
                EXPECT_EQ(error.code, row.error) << error.description;
                EXPECT_TRUE(response.brokeOff);
                // Only the "download to a file" shape keeps a partial file; it holds the five
                // bytes "hello", and the in-memory body stays empty.
                if (request.keepPartialResponseFile) {
                    EXPECT_TRUE(response.body.empty());
                    EXPECT_EQ(broughtBy(request, response), row.body);
                } else {
                    // Every other shape, including the download not kept, is left with no body and
                    // no file.
                    expectNothingKept(request, response);
                }
                break;
            }
        }
    }
    EXPECT_EQ(other.connections(), 0);
}

// A 304 leads nowhere, a 3xx without a Location is an answer (a failing one), a
// relative Location is resolved against the address it came from, and the tenth
// redirect in a row is the last one followed.
TEST(HTTPClient, FollowsOnlyRedirectsAndAtMostTenOfThem)
{
    TestSupport::RawHTTPServer other(
        [](const std::string&) { return answer("HTTP/1.1 200 OK", "", "stolen"); }, "127.0.0.2");
    TestSupport::RawHTTPServer service([&](const std::string& head) {
        const std::string path = pathOf(head);
        // A 304 carrying a Location is returned as it is; the Location toward the other host is
        // not followed.
        if (path == "/not-modified")
            return answer("HTTP/1.1 304 Not Modified", "Location: " + other.url("/stolen") + "\r\n", "");
        // A 302 with no Location ends the exchange with that status and body, and perform still
        // returns true.
        if (path == "/nowhere")
            return answer("HTTP/1.1 302 Found", "", "no Location");
        // An empty Location is treated as none.
        if (path == "/empty")
            return answer("HTTP/1.1 307 Temporary Redirect", "Location:\r\n", "empty Location");
        // Worked example: from /a/b/relative, "../c?x=1" resolves to /a/c?x=1, which the fallback
        // answers with "at /a/c?x=1".
        if (path == "/a/b/relative")
            return answer("HTTP/1.1 302 Found", "Location: ../c?x=1\r\n", "");
        if (path == "/scheme-relative")
            return answer("HTTP/1.1 302 Found", "Location: //" + other.origin().substr(7) + "/stolen\r\n", "");
        if (path == "/loop")
            return answer("HTTP/1.1 302 Found", "Location: /loop\r\n", "");
        // A four-digit status is not one HTTP has, so the exchange fails.
        if (path == "/bad-status")
            return answer("HTTP/1.1 2000 OK", "", "what status");
        return answer("HTTP/1.1 200 OK", "", "at " + path);
    });
    HTTPRequest request;
    request.headers = { { "Authorization", "Bearer SECRET-TOKEN" } };
    HTTPResponse response;
    Error error;

    request.url = service.url("/not-modified");
    ASSERT_TRUE(HTTPClient::perform(request, response, &error)) << error.description;
    EXPECT_EQ(response.status, 304);
    request.url = service.url("/nowhere");
    ASSERT_TRUE(HTTPClient::perform(request, response, &error)) << error.description;
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.body, "no Location");
    request.url = service.url("/empty");
    ASSERT_TRUE(HTTPClient::perform(request, response, &error)) << error.description;
    EXPECT_EQ(response.status, 307);
    EXPECT_EQ(response.body, "empty Location");

    request.url = service.url("/a/b/relative");
    ASSERT_TRUE(HTTPClient::perform(request, response, &error)) << error.description;
    EXPECT_EQ(response.body, "at /a/c?x=1");
    EXPECT_EQ(response.effectiveURL, service.url("/a/c?x=1"));
    request.url = service.url("/scheme-relative");
    EXPECT_FALSE(HTTPClient::perform(request, response, &error));
    EXPECT_EQ(error.code, kURLErrorRedirectToOtherOrigin);

    request.url = service.url("/bad-status");
    EXPECT_FALSE(HTTPClient::perform(request, response, &error));
    EXPECT_EQ(error.code, kURLErrorBadServerResponse);

    // Counting from here leaves out earlier requests: the first request to /loop plus ten followed
    // redirects makes eleven, and the eleventh answer, another redirect, fails with too many
    // redirects.
    const int before = service.requests();
    request.url = service.url("/loop");
    EXPECT_FALSE(HTTPClient::perform(request, response, &error));
    EXPECT_EQ(error.code, kURLErrorTooManyRedirects);
    EXPECT_EQ(service.requests() - before, 11);
    // Neither the 304's Location nor the scheme-relative one opened a connection to the other
    // host.
    EXPECT_EQ(other.connections(), 0);
}

// A redirect within the origin goes on over the connection kept open from its answer.
// When that connection turns out to have died under the request, libcurl sends the
// request again on a fresh one: every shape of request, its body rewound, arrives
// whole the second time.
TEST(HTTPClient, SendsARedirectedRequestAgainWhenTheKeptConnectionHasDied)
{
    const std::string song = patterned(200000);
    const fs::path songFile = writeFile("song.m4a", song);
    // A new server for each shape keeps its request and connection counts to that shape alone.
    for (auto& [name, request] : everyRequestShape(songFile)) {
        SCOPED_TRACE(name);
        int redirected = 0;
        TestSupport::RawHTTPServer service(
            [&](const std::string& head) -> std::string {
                // The 307 has no Connection: close, so libcurl keeps this connection for the
                // request to /next.
                if (pathOf(head) == "/start")
                    return "HTTP/1.1 307 Again\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
                // The first request on the kept connection finds it dead: no answer at all.
                if (redirected++ == 0)
                    return "";
                return answer("HTTP/1.1 200 OK", "", "FINAL");
            },
            "127.0.0.1", true);
        request.url = service.url("/start");
        HTTPResponse response;
        Error error;
        ASSERT_TRUE(HTTPClient::perform(request, response, &error)) << error.description;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(broughtBy(request, response), "FINAL");
        // Three requests, namely /start, the /next that got no answer, and /next again, over two
        // connections: the kept one and the fresh one.
        EXPECT_EQ(service.requests(), 3);
        EXPECT_EQ(service.connections(), 2) << "the request went again on a fresh connection";
        const std::string received = service.received(), line = request.method + " /next HTTP/1.1\r\n";
        // dropped is where the unanswered /next begins and again where the resent one begins; the
        // request line alone finds them.
        const size_t dropped = received.find(line), again = received.find(line, dropped + 1);
        ASSERT_NE(dropped, std::string::npos);
        ASSERT_NE(again, std::string::npos);
        // The bytes from the first /next up to the second must equal those from the second to the
        // end, so both sends carried the same head and body.
        EXPECT_TRUE(received.substr(dropped, again - dropped) == received.substr(again))
            << "the request sent again is the same";
        if (!request.bodyFile.empty() || !request.form.empty()) {
            // A file body is read again from its offset: the PUT slice must carry the song from
            // byte 1000, the multipart upload the whole song.
            EXPECT_NE(received.find(song.substr(request.bodyOffset), again), std::string::npos);
        }
    }
}

TEST(HTTPClient, MayRedirectWithinItsOriginAndNeverToAPlainerScheme)
{
    struct Case {
        const char* from;
        const char* to;
        bool plain; // a request with nothing of the user's
        bool users; // one with something of the user's
    };
    const Case cases[] = {
        { "https://a.example/x", "https://a.example:443/y", true, true },
        { "https://a.example/x", "https://b.example/y", true, false },
        { "https://a.example/x", "https://a.example:8443/y", true, false },
        { "https://a.example/x", "http://a.example/y", false, false },
        { "http://a.example/x", "https://a.example/y", true, false },
        { "http://a.example/x", "HTTP://A.EXAMPLE:80/y", true, true },
        { "https://a.example/x", "ftp://a.example/y", false, false },
        { "https://a.example/x", "file:///etc/passwd", false, false },
        { "https://a.example/x", "/relative", false, false },
    };
    for (const Case& c : cases) {
        // The third argument says whether the request carries something of the user's; with it,
        // only the same scheme, host and port pass.
        EXPECT_EQ(HTTPClient::mayRedirect(c.from, c.to, false), c.plain) << c.from << " -> " << c.to;
        EXPECT_EQ(HTTPClient::mayRedirect(c.from, c.to, true), c.users) << c.from << " -> " << c.to;
    }
}

TEST(HTTPClient, OriginsOfURLs)
{
    struct Case {
        const char* url;
        const char* origin;
    };
    // An origin is the scheme, the lowercased host and the port, with a default port written out;
    // userinfo, path, query and fragment are dropped, and any other scheme gives the empty string.
    const Case cases[] = {
        { "https://Example.com/a", "https://example.com:443" },
        { "http://example.com/a", "http://example.com:80" },
        { "http://127.0.0.1:8080/a", "http://127.0.0.1:8080" },
        { "https://user:pw@example.com:8443/x?y#z", "https://example.com:8443" },
        { "file:///etc/passwd", "" },
        { "ftp://example.com/a", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(HTTPClient::origin(c.url), c.origin) << c.url;
}

TEST(HTTPClient, ReachesOnlyHttpAndHttps)
{
    LoopbackServer fake;
    fake.server().Get("/to-file",
        [](const httplib::Request&, httplib::Response& response) { response.set_redirect("file:///etc/passwd"); });
    fake.server().Get("/to-ftp",
        [](const httplib::Request&, httplib::Response& response) { response.set_redirect("ftp://127.0.0.1/x"); });
    fake.start();
    // Each fails as unsupported, whether given directly or reached by a redirect: other schemes, a
    // relative path, an address with no host, and one with a space.
    for (const std::string& url : { std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/"),
             std::string("gopher://x/"), std::string("/relative"), std::string("http://"),
             std::string("http://host/a b"), fake.url("/to-file"), fake.url("/to-ftp") }) {
        HTTPRequest request;
        request.url = url;
        HTTPResponse response;
        Error error;
        EXPECT_FALSE(HTTPClient::perform(request, response, &error)) << url;
        EXPECT_EQ(error.domain, kURLErrorDomain) << url;
        EXPECT_EQ(error.code, kURLErrorUnsupportedURL) << url << ": " << error.description;
    }
    // The scheme's case does not matter.
    EXPECT_TRUE(HTTPClient::isAllowedURL("HTTPS://example.org"));
    // Redaction keeps scheme, host, port and path, and drops userinfo, query and fragment.
    EXPECT_EQ(HTTPClient::redactedURL("https://user:pw@host:8/p/a?token=1#f"), "https://host:8/p/a");
}

TEST(HTTPClient, ChecksCertificates)
{
    const fs::path key = TestSupport::home() / "key.pem", certificate = TestSupport::home() / "cert.pem";
    ASSERT_EQ(
        TestSupport::run(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
            "-keyout '"
            + key.string() + "' -out '" + certificate.string() + "' 2>&1"),
        0);
    httplib::SSLServer server(certificate.c_str(), key.c_str());
    server.Get("/",
        [](const httplib::Request&, httplib::Response& response) { response.set_content("secret", "text/plain"); });
    std::thread thread;
    const int port = TestSupport::listenOnAnyPort(server, "127.0.0.1", thread);
    // Stopping and joining before FAIL matters: FAIL returns from the test, and destroying a
    // std::thread that is still joinable terminates the process.
    if (port <= 0) {
        server.stop();
        if (thread.joinable())
            thread.join();
        FAIL() << "the server did not listen";
    }

    HTTPRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    HTTPResponse response;
    Error error;
    EXPECT_FALSE(HTTPClient::perform(request, response, &error));
    // Either code is accepted; what also matters is that no body was read.
    EXPECT_TRUE(error.code == kURLErrorServerCertificateUntrusted || error.code == kURLErrorSecureConnectionFailed)
        << error.description;
    EXPECT_TRUE(response.body.empty());
    server.stop();
    thread.join();
}

TEST(HTTPClient, CancelsAndTimesOut)
{
    LoopbackServer fake;
    // release holds /slow's handler in its loop, so every request there waits until the test lets
    // it go.
    std::atomic<bool> release { false };
    fake.server().Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        response.set_content("late", "text/plain");
    });
    fake.start();

    HTTPRequest request;
    request.url = fake.url("/slow");
    request.cancellation = std::make_shared<HTTPCancellation>();
    // The cancel comes 200 ms in, while perform is waiting on the held handler.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        request.cancellation->cancel();
    });
    HTTPResponse response;
    Error error;
    EXPECT_FALSE(HTTPClient::perform(request, response, &error));
    EXPECT_EQ(error.code, kURLErrorCancelled);
    canceller.join();

    // Cancelled before it starts: nothing is sent.
    EXPECT_FALSE(HTTPClient::perform(request, response, &error));
    // The cancellation object is still set from above, so this second call fails with the same
    // code.
    EXPECT_EQ(error.code, kURLErrorCancelled);

    HTTPRequest timed;
    timed.url = fake.url("/slow");
    // 300 ms against a handler that does not answer until released.
    timed.totalTimeout = std::chrono::milliseconds(300);
    EXPECT_FALSE(HTTPClient::perform(timed, response, &error));
    EXPECT_EQ(error.code, kURLErrorTimedOut);
    // Lets the held handlers finish, so the server can stop when fake is destroyed.
    release = true;

    // The total timeout spans every hop: three redirects each answered within it, but
    // not all of them.
    TestSupport::RawHTTPServer hops([](const std::string& head) {
        const std::string path = pathOf(head);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Worked path: /hop0 leads to /hop1, /hop2 and /hop3, which answers 200. Each answer takes
        // a second, about four in all, so the two-second limit runs out partway along the chain
        // although every single answer comes within it.
        if (path.size() == 5 && path.starts_with("/hop") && path[4] < '3')
            return answer("HTTP/1.1 307 Again", "Location: /hop" + std::string(1, char(path[4] + 1)) + "\r\n", "");
        return answer("HTTP/1.1 200 OK", "", "arrived");
    });
    timed.url = hops.url("/hop0");
    timed.totalTimeout = std::chrono::seconds(2);
    EXPECT_FALSE(HTTPClient::perform(timed, response, &error));
    EXPECT_EQ(error.code, kURLErrorTimedOut) << error.description;
}

TEST(HTTPClient, SendsMultipartFormsAndFileSlicesWithMonotonicProgress)
{
    LoopbackServer fake;
    // 3 << 20 is 3145728 bytes of patterned data.
    const std::string audio = patterned(3 << 20);
    const fs::path file = writeFile("take.mp3", audio);
    httplib::MultipartFormDataMap parts;
    std::string putBody, putRange;
    fake.server().Post("/tracks", [&](const httplib::Request& request, httplib::Response& response) {
        parts = request.files;
        response.status = 201;
    });
    fake.server().Put("/upload", [&](const httplib::Request& request, httplib::Response& response) {
        putBody = request.body;
        putRange = request.get_header_value("Content-Range");
        response.status = 200;
    });
    fake.start();

    std::vector<std::pair<uint64_t, uint64_t>> progress;
    HTTPRequest form;
    form.method = "POST";
    form.url = fake.url("/tracks");
    // Parts are name, value, file, file name and content type; the quotes in the title must
    // survive multipart encoding.
    form.form = { { "track[title]", "Demo \"Song\"", {}, {}, {} },
        { "track[asset_data]", {}, file, "Demo.mp3", "audio/mpeg" } };
    // Each call gives the bytes sent so far and the total.
    form.uploadProgress = [&](uint64_t sent, uint64_t total) { progress.emplace_back(sent, total); };
    HTTPResponse response;
    Error error;
    ASSERT_TRUE(HTTPClient::perform(form, response, &error)) << error.description;
    EXPECT_EQ(response.status, 201);
    ASSERT_EQ(parts.count("track[title]"), 1u);
    EXPECT_EQ(parts.find("track[title]")->second.content, "Demo \"Song\"");
    ASSERT_EQ(parts.count("track[asset_data]"), 1u);
    EXPECT_EQ(parts.find("track[asset_data]")->second.filename, "Demo.mp3");
    EXPECT_EQ(parts.find("track[asset_data]")->second.content_type, "audio/mpeg");
    EXPECT_TRUE(parts.find("track[asset_data]")->second.content == audio);
    ASSERT_FALSE(progress.empty());
    // Sent counts must rise strictly from call to call and end equal to the total.
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i].first, progress[i - 1].first);
    EXPECT_EQ(progress.back().first, progress.back().second);

    // A resumable upload sends the rest of a file from an offset.
    HTTPRequest slice;
    slice.method = "PUT";
    slice.url = fake.url("/upload");
    slice.bodyFile = file;
    slice.bodyOffset = 1000;
    // The caller writes Content-Range itself: for 3145728 bytes from offset 1000 it reads "bytes
    // 1000-3145727/3145728", matching the 3144728 bytes the body carries.
    slice.headers = { { "Content-Range",
        "bytes 1000-" + std::to_string(audio.size() - 1) + "/" + std::to_string(audio.size()) } };
    ASSERT_TRUE(HTTPClient::perform(slice, response, &error)) << error.description;
    EXPECT_TRUE(putBody == audio.substr(1000));
    EXPECT_EQ(putRange, "bytes 1000-3145727/3145728");

    // A body file that does not exist fails with kURLErrorCannotOpenFile.
    slice.bodyFile = TestSupport::home() / "missing.mp3";
    EXPECT_FALSE(HTTPClient::perform(slice, response, &error));
    EXPECT_EQ(error.code, kURLErrorCannotOpenFile);
}

TEST(HTTPClient, BoundsResponsesAndNeverOverwritesADownload)
{
    LoopbackServer fake;
    const std::string big = patterned(200000);
    fake.server().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(big, "application/octet-stream");
    });
    fake.start();

    HTTPRequest request;
    request.url = fake.url("/big");
    // 1000 bytes against a 200000-byte answer held in memory.
    request.maxResponseBytes = 1000;
    HTTPResponse response;
    Error error;
    EXPECT_FALSE(HTTPClient::perform(request, response, &error));
    EXPECT_EQ(error.code, kURLErrorDataLengthExceedsMaximum);

    // maxResponseBytes is still 1000, yet the download succeeds: the bound applies to a body kept
    // in memory, not to one written to a file.
    request.responseFile = TestSupport::home() / "download.bin";
    ASSERT_TRUE(HTTPClient::perform(request, response, &error)) << error.description;
    std::string saved;
    ASSERT_TRUE(readWholeFile(request.responseFile, saved));
    EXPECT_TRUE(saved == big);
    EXPECT_TRUE(response.body.empty());
    // The second download to the same file refuses to replace it.
    EXPECT_FALSE(HTTPClient::perform(request, response, &error));
    EXPECT_EQ(error.code, kURLErrorCannotWriteToFile);
    // The file still holds the first download's bytes.
    ASSERT_TRUE(readWholeFile(request.responseFile, saved));
    EXPECT_TRUE(saved == big);

    HTTPRequest injected;
    injected.url = fake.url("/big");
    // A header value holding CR LF would add a header of its own; perform refuses it with
    // kURLErrorBadURL.
    injected.headers = { { "X-Title", "a\r\nX-Evil: 1" } };
    EXPECT_FALSE(HTTPClient::perform(injected, response, &error));
    EXPECT_EQ(error.code, kURLErrorBadURL);
}

TEST(HTTPClient, BaseURLsComeFromSettingsAndAsyncAnswersOnTheMainQueue)
{
    // With no setting stored, the default is used without its trailing slash.
    EXPECT_EQ(HTTPClient::baseURL("TestServiceBaseURL", "https://api.example.org/"), "https://api.example.org");
    // A stored value whose scheme is not http or https is ignored, and the default is used.
    UserDefaults::standard().setString("TestServiceBaseURL", "file:///etc");
    EXPECT_EQ(HTTPClient::baseURL("TestServiceBaseURL", "https://api.example.org"), "https://api.example.org");
    LoopbackServer fake;
    fake.server().Get("/ping",
        [](const httplib::Request&, httplib::Response& response) { response.set_content("pong", "text/plain"); });
    fake.start();
    // Pointing the setting at the loopback server makes the request below go there.
    UserDefaults::standard().setString("TestServiceBaseURL", fake.url("/"));
    HTTPRequest request;
    request.url = HTTPClient::baseURL("TestServiceBaseURL", "https://api.example.org") + "/ping";
    bool done = false;
    // The completion runs on the main thread, so the test runs the main loop until done is set.
    HTTPClient::performAsync(request, [&](bool ok, HTTPResponse response, Error) {
        EXPECT_TRUE(MainRunLoop::isMainThread());
        EXPECT_TRUE(ok);
        EXPECT_EQ(response.body, "pong");
        done = true;
    });
    EXPECT_TRUE(MainRunLoop::main().runUntil([&] { return done; }, 30));
    // Removes the setting so later tests see the default.
    UserDefaults::standard().removeObject("TestServiceBaseURL");
}

TEST(HTTPClient, EncodesAndDecodesForms)
{
    const HTTPFields fields = { { "tag list", "\"hip hop\" vornak" }, { "ü", "a&b=c+d" } };
    const std::string encoded = HTTPClient::formEncode(fields);
    // Spaces become %20 rather than "+", non-ASCII text is escaped as its UTF-8 bytes, and "&",
    // "=" and "+" inside a value are escaped.
    EXPECT_EQ(encoded, "tag%20list=%22hip%20hop%22%20vornak&%C3%BC=a%26b%3Dc%2Bd");
    EXPECT_EQ(HTTPClient::formDecode(encoded), fields);
    // Decoding turns "+" into a space, skips an empty pair, gives a key without "=" an empty
    // value, and leaves invalid escapes as they are.
    EXPECT_EQ(
        HTTPClient::formDecode("a=1+2&&b&c=%zz%4"), (HTTPFields { { "a", "1 2" }, { "b", "" }, { "c", "%zz%4" } }));
    // A URL that already has a query gets the new fields after "&".
    EXPECT_EQ(HTTPClient::withQuery("https://h/p?x=1", { { "y", "2" } }), "https://h/p?x=1&y=2");
}
