#include "KRDropboxSession.h"

#include "KRDropboxImportController.h"
#include "Log.h"
#include "TokenStore.h"
#include "Value.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

Error signedOutError()
{
    return Error { kOAuthErrorDomain, kOAuthErrorTokenRefused,
        "Dropbox no longer accepts the sign-in. Go back and sign in again." };
}

// A count of bytes as a header writes it: decimal digits and nothing else.
std::optional<uint64_t> byteCount(std::string_view text)
{
    uint64_t value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || problem != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// What a 206 or a 416 says of the bytes it carries: "bytes <first>-<last>/<size>" or
// "bytes */<size>" ("*" for a size left unsaid).
struct ContentRange {
    std::optional<uint64_t> first, last, size;
};
std::optional<ContentRange> contentRange(const HTTPResponse& response)
{
    const std::string header = response.header("Content-Range");
    std::string_view text = header;
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    ContentRange range;
    const std::string_view span = text.substr(0, slash), size = text.substr(slash + 1);
    if (size != "*" && !(range.size = byteCount(size)))
        return std::nullopt;
    if (span == "*")
        return range;
    const size_t dash = span.find('-');
    if (dash == std::string_view::npos || !(range.first = byteCount(span.substr(0, dash)))
        || !(range.last = byteCount(span.substr(dash + 1))) || *range.last < *range.first)
        return std::nullopt;
    return range;
}

// The file as Dropbox's metadata of it names it (the Dropbox-API-Result of a download).
struct Metadata {
    std::optional<uint64_t> size;
    std::string rev;
};
Metadata metadataOf(const HTTPResponse& response)
{
    Metadata metadata;
    const std::optional<Value> result = Value::fromJSON(response.header("Dropbox-API-Result"));
    if (!result || !result->isDictionary())
        return metadata;
    const Value& size = (*result)["size"];
    if (size.isInteger() && size.integerValue() >= 0)
        metadata.size = uint64_t(size.integerValue());
    metadata.rev = (*result)["rev"].stringValue();
    return metadata;
}

// Dropbox sends a file's bytes as application/octet-stream: an answer of another type
// (an error page, a message in JSON, or none said) is not the file, whatever its status.
bool isFileType(const HTTPResponse& response)
{
    std::string type = response.header("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return type == "application/octet-stream";
}

// What an answer that came whole, or one of the file that broke off, is to a download
// that holds `have` bytes of the file.
enum class Reading {
    FromTheStart, // a 200: the file from its first byte
    TheRest, // a 206 whose range starts where the bytes kept end
    NothingLeft, // a 416 to a resume: nothing lies past the bytes kept
    NotTheFile, // anything else: its bytes never count, and asking again changes nothing
};
Reading readingOf(const HTTPResponse& response, uint64_t have, const std::optional<ContentRange>& range)
{
    if (response.status == 416)
        return have > 0 ? Reading::NothingLeft : Reading::NotTheFile;
    if ((response.status != 200 && response.status != 206) || !isFileType(response))
        return Reading::NotTheFile;
    if (response.status == 200)
        return Reading::FromTheStart;
    return range && range->first == have ? Reading::TheRest : Reading::NotTheFile;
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
    auto failed = [&](Error why) { return fail(error, std::move(why)), giveUp(Outcome::Failed); };
    auto badAnswer = [&](const char* why) {
        return failed(Error { kURLErrorDomain, kURLErrorBadServerResponse, why });
    };
    if (!usableToken(error))
        return Outcome::SignedOut;
    // How many bytes at the start of `destination` are the file's: each came in an answer
    // that is part of the file (a 200 from its start, a 206 from where the last stopped),
    // never in one the client refused or that said something else.
    uint64_t have = 0;
    // The file's size and revision, as the first answer that was part of it named them.
    // The download is done only when `have` is that size: a 416 to a resume, or an answer
    // that ended, proves nothing by itself.
    std::optional<uint64_t> size;
    std::string rev;
    auto done = [&] {
        fs::remove(part, ec);
        if (progress)
            progress(have, have);
        return Outcome::Done;
    };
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
            fs::remove(into, ec);
            continue;
        }
        if (!completed && attempt.code == kURLErrorCancelled)
            return fail(error, attempt), giveUp(Outcome::Cancelled);
        // Of the exchanges that failed, only an answer the client took whose transfer
        // broke off is worth asking again for. No answer at all, one the client refused
        // (whatever its status), or one that could not be written ends the download:
        // asking again would only get the same.
        if (!completed && !response.brokeOff)
            return failed(attempt);

        const std::optional<ContentRange> range = contentRange(response);
        const Reading reading = readingOf(response, have, range);
        if (reading == Reading::NotTheFile) {
            // What the answer said is the reason: a failing status with the service's own
            // words, or why it is not the file. Its bytes never count.
            std::string body;
            if (completed && !response.isSuccess()) {
                // The service's words are a short JSON text: a longer body says none.
                body.resize(size_t(std::min<uint64_t>(arrived, 64 * 1024)));
                std::ifstream(into, std::ios::binary).read(body.data(), std::streamsize(body.size()));
            }
            fs::remove(into, ec);
            if (!response.isSuccess()) {
                Error status = HTTPClient::statusError(response);
                if (const std::string summary = summaryOf(body); !summary.empty())
                    status.description = summary;
                return failed(status);
            }
            if (!isFileType(response))
                return badAnswer("Dropbox sent something other than the file.");
            return badAnswer("Dropbox did not send the part of the file that was asked for.");
        }
        if (reading == Reading::NothingLeft) {
            // Nothing lies past what we have: done only if that is the whole file.
            fs::remove(part, ec);
            if (!size || *size != have || (range && range->size && *range->size != have))
                return badAnswer("Dropbox would not send the rest of the file.");
            return done();
        }

        const bool fromTheStart = reading == Reading::FromTheStart;
        const Metadata stated = metadataOf(response);
        const std::optional<uint64_t> total = stated.size ? stated.size : range ? range->size : std::nullopt;
        if ((total && size && *total != *size) || (range && range->size && total && *range->size != *total)
            || (!stated.rev.empty() && !rev.empty() && stated.rev != rev))
            return badAnswer("The file changed on Dropbox while it was downloading. Try again.");
        if (total)
            size = total;
        if (!stated.rev.empty())
            rev = stated.rev;
        if (completed) {
            // An answer that ended where it said it would holds what it said: the whole
            // file (a 200), or the very bytes its range names (a 206).
            if (!size)
                return badAnswer("Dropbox did not say how large the file is.");
            if (fromTheStart ? arrived != *size : arrived != *range->last - *range->first + 1)
                return badAnswer("Dropbox sent another length than the file's.");
        }
        if (!fromTheStart && have > 0 && arrived > 0) {
            if (!append(part, destination))
                return failed(
                    Error { kURLErrorDomain, kURLErrorCannotWriteToFile, "The download could not be written to disk" });
            have += arrived;
        } else if (fromTheStart && have > 0) {
            // The service sent the file from its start again: what reaches further stays.
            if (arrived > have) {
                fs::rename(part, destination, ec);
                if (ec)
                    return failed(Error {
                        kURLErrorDomain, kURLErrorCannotWriteToFile, "The download could not be written to disk" });
                have = arrived;
            }
        } else if (have == 0) {
            have = arrived;
        }
        if (have > 0)
            fs::remove(part, ec);
        if (size && have > *size)
            return badAnswer("Dropbox sent more than the file holds.");
        if (size && have == *size)
            return done();

        // The transfer broke off, or its range ended before the file does: the rest is
        // asked for, as long as the attempts bring bytes.
        fruitless = have > before ? 0 : fruitless + 1;
        if (fruitless >= kFruitlessAttempts)
            return failed(completed ? Error { kURLErrorDomain, kURLErrorNetworkConnectionLost,
                              "Dropbox kept ending the download before the file was whole." }
                                    : attempt);
        logLine("The Dropbox download stopped after %llu bytes (%s); resuming", (unsigned long long)have,
            completed ? "its range ended" : attempt.description.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * fruitless));
    }
}
