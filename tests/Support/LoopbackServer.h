#pragma once

// A loopback HTTP (or https) server for tests of the online services (cpp-httplib),
// and a fake sign-in provider on it. Header-only: a test folder that includes it links
// PkgConfig::HTTPLIB.
//
// FakeOAuthProvider serves "/authorize" (it remembers the PKCE challenge and answers
// 302 to the redirect URI with a code and the state, or what the test asks for) and
// "/token" (it checks the code, the verifier against the remembered challenge, the
// client id and the redirect URI, and answers a token or 400 invalid_grant). Its
// browser() is a DesktopServices URL handler that follows the authorization page the
// way a browser would.

#include "HTTPClient.h"
#include "OAuthLogin.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// Binds `server` to a free port of `address` and serves it on `thread`, once it listens: the
// port, or -1 when it could not bind or did not listen within 30 s (a test then fails on what
// it asks of it, never waits on).
inline int listenOnAnyPort(httplib::Server& server, const std::string& address, std::thread& thread)
{
    const int port = server.bind_to_any_port(address);
    if (port < 0)
        return -1;
    thread = std::thread([&server] { server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server.is_running() ? port : -1;
}

class LoopbackServer {
public:
    LoopbackServer()
        : m_server(std::make_unique<httplib::Server>())
    {
    }
    // An https server with this certificate and key (PEM files).
    LoopbackServer(const std::string& certificate, const std::string& key)
        : m_server(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str()))
        , m_scheme("https")
    {
    }
    ~LoopbackServer() { stop(); }
    httplib::Server& server() { return *m_server; }

    // Call after registering the handlers. Any address of the loopback network serves:
    // another one is another host.
    void start(const std::string& address = "127.0.0.1")
    {
        m_address = address;
        m_port = listenOnAnyPort(*m_server, address, m_thread);
    }
    void stop()
    {
        if (m_thread.joinable()) {
            m_server->stop();
            m_thread.join();
        }
    }
    int port() const { return m_port; }
    std::string url(const std::string& path = "") const
    {
        return m_scheme + "://" + m_address + ":" + std::to_string(m_port) + path;
    }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::string m_scheme = "http";
    std::string m_address = "127.0.0.1";
    std::thread m_thread;
    int m_port = 0;
};

// A host that no credential of a test was issued for: it answers everything (a token
// to whoever asks) and keeps what reached it, so a redirect that led a request there
// shows.
class OtherHost {
public:
    OtherHost()
    {
        auto keep = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request.method + " " + request.path + " [" + request.get_header_value("Authorization")
                + "] " + request.body);
            response.set_content(R"({"access_token":"from-the-other-host","token_type":"Bearer"})", "application/json");
        };
        m_server.server().Get(".*", keep);
        m_server.server().Post(".*", keep);
        m_server.server().Put(".*", keep);
        m_server.server().Delete(".*", keep);
        m_server.start("127.0.0.2");
    }
    std::string url(const std::string& path) const { return m_server.url(path); }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    LoopbackServer m_server;
};

// Answers every request to `path` on `server` with `status` and a Location of `target`.
inline void redirect(httplib::Server& server, const std::string& path, int status, const std::string& target)
{
    auto answer = [status, target](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_header("Location", target);
    };
    server.Get(path, answer);
    server.Post(path, answer);
    server.Put(path, answer);
}

class FakeOAuthProvider {
public:
    enum class Return { Code, WrongState, Denied, Nothing };

    std::string clientId = "client-id-123";
    std::string clientSecret = "client-secret-456";
    std::string code = "the-code";
    std::string accessToken = "access-token-789";
    std::string refreshToken = "refresh-token-abc";
    std::atomic<Return> answer { Return::Code };
    // The verifier is checked against this challenge instead of the one sent, when set.
    std::string forcedChallenge;
    std::atomic<int> tokenRequests { 0 };
    // When set, every token request gets this status and body (a server error, a refusal).
    std::atomic<int> tokenStatus { 0 };
    std::string tokenBody;

    FakeOAuthProvider()
    {
        m_server.server().Get("/authorize", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            authorizeQuery = request.params;
            m_challenge = request.get_param_value("code_challenge");
            m_redirect = request.get_param_value("redirect_uri");
            std::string state = request.get_param_value("state");
            std::string location = m_redirect;
            switch (answer.load()) {
            case Return::Code:
                location += "?code=" + code + "&state=" + HTTPClient::percentEncode(state);
                break;
            case Return::WrongState:
                location += "?code=" + code + "&state=forged";
                break;
            case Return::Denied:
                location += "?error=access_denied&state=" + HTTPClient::percentEncode(state);
                break;
            case Return::Nothing:
                response.status = 200;
                return;
            }
            response.status = 302;
            response.set_header("Location", location);
        });
        m_server.server().Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
            ++tokenRequests;
            std::lock_guard lock(m_mutex);
            tokenForm = request.params;
            if (const int status = tokenStatus.load()) {
                response.status = status;
                response.set_content(tokenBody, "application/json");
                return;
            }
            const std::string grant = request.get_param_value("grant_type");
            bool good = request.get_param_value("client_id") == clientId
                && request.get_param_value("client_secret") == clientSecret;
            if (grant == "authorization_code") {
                const std::string challenge = forcedChallenge.empty() ? m_challenge : forcedChallenge;
                good = good && request.get_param_value("code") == code
                    && request.get_param_value("redirect_uri") == m_redirect
                    && PKCE::challenge(request.get_param_value("code_verifier")) == challenge;
            } else if (grant == "refresh_token") {
                good = good && request.get_param_value("refresh_token") == refreshToken;
            } else {
                good = false;
            }
            if (!good) {
                response.status = 400;
                response.set_content(R"({"error":"invalid_grant"})", "application/json");
                return;
            }
            response.set_content(R"({"access_token":")" + accessToken
                    + R"(","token_type":"Bearer","expires_in":3600,"refresh_token":")" + refreshToken + R"("})",
                "application/json");
        });
        m_server.start();
    }

    OAuthProvider provider(const std::string& account = "TestAccount") const
    {
        OAuthProvider p;
        p.authorizeURL = m_server.url("/authorize");
        p.tokenURL = m_server.url("/token");
        p.clientId = clientId;
        p.clientSecret = clientSecret;
        p.scope = "upload";
        p.tokenAccount = account;
        return p;
    }

    // Follows the authorization page like a browser, on a thread of its own.
    std::function<void(const std::string&)> browser()
    {
        return [](const std::string& url) {
            std::thread([url] {
                HTTPRequest request;
                request.url = url;
                HTTPResponse response;
                HTTPClient::perform(request, response);
            }).detach();
        };
    }

    LoopbackServer& server() { return m_server; }
    std::string url(const std::string& path) const { return m_server.url(path); }

    std::mutex m_mutex;
    httplib::Params authorizeQuery;
    httplib::Params tokenForm;

private:
    std::string m_challenge;
    std::string m_redirect;
    LoopbackServer m_server;
};

} // namespace TestSupport
