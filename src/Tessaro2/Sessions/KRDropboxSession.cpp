#include "KRDropboxSession.h"

#include "KRDropboxImportController.h"
#include "Log.h"
#include "TokenStore.h"
#include "Value.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

Error signedOutError()
{
    return Error { kOAuthErrorDomain, kOAuthErrorTokenRefused,
        "Dropbox no longer accepts the sign-in. Go back and sign in again." };
}

// The first byte a 206 answer carries, from "bytes <first>-<last>/<size>".
bool contentRange(const HTTPResponse& response, uint64_t* first)
{
    unsigned long long from = 0;
    if (std::sscanf(response.header("Content-Range").c_str(), "bytes %llu-", &from) != 1)
        return false;
    *first = from;
    return true;
}

bool append(const fs::path& from, const fs::path& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::app);
    out << in.rdbuf();
    out.flush();
    return in && out;
}

// What a failing answer said, when it said it in the service's JSON.
std::string summaryOf(const std::string& body)
{
    const std::optional<Value> answer = Value::fromJSON(body);
    return answer ? (*answer)["error_summary"].stringValue() : std::string();
}

} // namespace

KRDropboxSession::KRDropboxSession()
    : m_provider(KRDropboxImportController::provider())
{
}

bool KRDropboxSession::usableToken(Error* error)
{
    TokenStore& store = *TokenStore::shared();
    if (!m_token)
        m_token = OAuthToken::load(store, KRDropboxImportController::kTokenAccount);
    if (!m_token)
        return fail(
            error, Error { kOAuthErrorDomain, kOAuthErrorTokenRefused, "Sign in to Dropbox to see your files." });
    if (!m_token->expiresWithin(60, now()))
        return true;
    OAuthToken refreshed;
    Error why;
    if (!OAuthLogin::refresh(m_provider, *m_token, refreshed, store, &why)) {
        forgetIfRefused(why);
        return fail(error, std::move(why));
    }
    m_token = std::move(refreshed);
    return true;
}

void KRDropboxSession::forgetIfRefused(const Error& why)
{
    // Only the service's own refusal ends a sign-in: offline, a timeout or a server
    // error leave it for the next try.
    if (why.domain != kOAuthErrorDomain || why.code != kOAuthErrorTokenRefused)
        return;
    logLine("Dropbox refused the sign-in; it is forgotten");
    TokenStore::shared()->remove(KRDropboxImportController::kTokenAccount);
    m_token.reset();
}

bool KRDropboxSession::refreshAfterRefusal(Error* error)
{
    TokenStore& store = *TokenStore::shared();
    OAuthToken refreshed;
    Error why = signedOutError();
    if (m_refreshedAfterRefusal || !m_token || !OAuthLogin::refresh(m_provider, *m_token, refreshed, store, &why)) {
        forgetIfRefused(why);
        // The service refusing the refresh too is a sign-out; anything else (a server error, say)
        // says what it was, as the sign-in is kept.
        const bool refused = why.domain == kOAuthErrorDomain && why.code == kOAuthErrorTokenRefused;
        return fail(error, refused ? signedOutError() : std::move(why));
    }
    // Once per task: a service that refuses a fresh token too is not asked again and again.
    m_refreshedAfterRefusal = true;
    m_token = std::move(refreshed);
    return true;
}

bool KRDropboxSession::parseListing(
    const std::string& body, std::vector<Entry>& entries, bool* hasMore, std::string* cursor)
{
    // The service's answer is outside input: read within the reader's limits, and a
    // field of another type than expected reads as absent.
    const std::optional<Value> answer = Value::fromJSON(body);
    if (!answer || !answer->isDictionary() || !(*answer)["entries"].isArray())
        return false;
    for (const Value& item : (*answer)["entries"].array()) {
        if (!item.isDictionary())
            continue;
        const std::string tag = item[".tag"].stringValue();
        Entry entry;
        entry.name = item["name"].stringValue();
        if (tag == "deleted" || entry.name.empty())
            continue;
        entry.path
            = item["path_lower"].isString() ? item["path_lower"].stringValue() : item["path_display"].stringValue();
        entry.isFolder = tag == "folder";
        const Value& size = item["size"];
        entry.size = size.isInteger() && size.integerValue() >= 0 ? uint64_t(size.integerValue()) : 0;
        entries.push_back(std::move(entry));
    }
    *hasMore = (*answer)["has_more"].isBool() && (*answer)["has_more"].boolValue();
    *cursor = (*answer)["cursor"].stringValue();
    return !*hasMore || !cursor->empty();
}

KRDropboxSession::Outcome KRDropboxSession::listFolder(
    const std::string& path, std::vector<Entry>& entries, Error* error)
{
    if (!usableToken(error))
        return Outcome::SignedOut;
    std::string cursor;
    for (bool more = true; more;) {
        HTTPRequest request;
        request.method = "POST";
        request.headers
            = { { "Authorization", "Bearer " + m_token->accessToken }, { "Content-Type", "application/json" } };
        if (cursor.empty()) {
            request.url = KRDropboxImportController::apiURL("/2/files/list_folder");
            request.body = nlohmann::json { { "path", path } }.dump();
        } else {
            request.url = KRDropboxImportController::apiURL("/2/files/list_folder/continue");
            request.body = nlohmann::json { { "cursor", cursor } }.dump();
        }
        request.totalTimeout = std::chrono::seconds(60);
        HTTPResponse response;
        if (!HTTPClient::perform(request, response, error))
            return Outcome::Failed;
        if (response.status == 401) {
            // The same page again with a fresh token.
            if (!refreshAfterRefusal(error))
                return Outcome::SignedOut;
            continue;
        }
        if (!response.isSuccess()) {
            const std::string summary = summaryOf(response.body);
            Error failed = HTTPClient::statusError(response);
            if (!summary.empty())
                failed.description = summary;
            return fail(error, failed), Outcome::Failed;
        }
        if (!parseListing(response.body, entries, &more, &cursor))
            return fail(error,
                       Error { kURLErrorDomain, kURLErrorBadServerResponse,
                           "Dropbox sent a listing that cannot be read." }),
                   Outcome::Failed;
    }
    return Outcome::Done;
}

KRDropboxSession::Outcome KRDropboxSession::download(const std::string& path, const fs::path& destination,
    const std::function<void(uint64_t, uint64_t)>& progress, std::shared_ptr<HTTPCancellation> cancellation,
    Error* error)
{
    const fs::path part = destination.string() + ".part";
    std::error_code ec;
    auto giveUp = [&](Outcome outcome) {
        fs::remove(part, ec);
        fs::remove(destination, ec);
        return outcome;
    };
    if (!usableToken(error))
        return Outcome::SignedOut;
    uint64_t have = 0;
    int fruitless = 0;
    for (;;) {
        if (cancellation && cancellation->isCancelled())
            return fail(error, Error { kURLErrorDomain, kURLErrorCancelled, "cancelled" }), giveUp(Outcome::Cancelled);
        // The first attempt writes the file itself; a resumed one writes beside it and is appended.
        const fs::path into = have == 0 ? destination : part;
        fs::remove(into, ec);
        HTTPRequest request;
        request.method = "POST";
        request.url = KRDropboxImportController::contentURL("/2/files/download");
        request.headers = { { "Authorization", "Bearer " + m_token->accessToken },
            { "Dropbox-API-Arg", nlohmann::json { { "path", path } }.dump() },
            // No body; without a type of its own the request would claim a form.
            { "Content-Type", "text/plain" } };
        if (have > 0)
            request.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
        request.responseFile = into;
        request.keepPartialResponseFile = true;
        request.cancellation = cancellation;
        request.stallTimeout = std::chrono::seconds(30);
        const uint64_t before = have;
        request.downloadProgress = [&progress, before](uint64_t received, uint64_t expected) {
            if (progress)
                progress(before + received, expected > 0 ? before + expected : 0);
        };
        HTTPResponse response;
        Error attempt;
        const bool completed = HTTPClient::perform(request, response, &attempt);
        const uint64_t arrived = fs::exists(into, ec) ? uint64_t(fs::file_size(into, ec)) : 0;

        if (response.status == 401) {
            if (!refreshAfterRefusal(error))
                return giveUp(Outcome::SignedOut);
            if (have > 0)
                fs::remove(part, ec);
            else
                fs::remove(destination, ec);
            continue;
        }
        if (response.status == 416 && have > 0) {
            // The last attempt had brought every byte before its connection dropped.
            fs::remove(part, ec);
            return Outcome::Done;
        }
        // A redirect the client refused, or one cut short, ended the exchange: its own
        // error says why, where the status alone would only say "307".
        if (!completed && response.status >= 300 && response.status < 400)
            return fail(error, attempt),
                   giveUp(attempt.code == kURLErrorCancelled ? Outcome::Cancelled : Outcome::Failed);
        if (response.status >= 300 || (completed && !response.isSuccess())) {
            std::ostringstream body;
            body << std::ifstream(into, std::ios::binary).rdbuf();
            Error failed = HTTPClient::statusError(response);
            if (const std::string summary = summaryOf(body.str()); !summary.empty())
                failed.description = summary;
            return fail(error, failed), giveUp(Outcome::Failed);
        }
        // What arrived joins what was there: after it (206 from where we stopped), or
        // in its place (a whole file, when the service ignored the range).
        if (have > 0 && arrived > 0) {
            uint64_t first = 0;
            if (response.status == 206 && contentRange(response, &first) && first == have) {
                if (!append(part, destination))
                    return fail(error,
                               Error { kURLErrorDomain, kURLErrorCannotWriteToFile,
                                   "The download could not be written to disk" }),
                           giveUp(Outcome::Failed);
                have += arrived;
            } else if (response.status == 200) {
                fs::rename(part, destination, ec);
                have = arrived;
            }
            fs::remove(part, ec);
        } else if (have == 0) {
            have = arrived;
        }
        if (completed) {
            if (progress)
                progress(have, have);
            return Outcome::Done;
        }
        if (attempt.code == kURLErrorCancelled)
            return fail(error, attempt), giveUp(Outcome::Cancelled);
        fruitless = have > before ? 0 : fruitless + 1;
        if (fruitless >= kFruitlessAttempts)
            return fail(error, attempt), giveUp(Outcome::Failed);
        logLine("The Dropbox download stopped after %llu bytes (%s); resuming", (unsigned long long)have,
            attempt.description.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * fruitless));
    }
}
