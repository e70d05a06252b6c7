/*
 * Fetches the radio directory's genre and station lists and a station's stream URL over HTTP, and
 * decodes, validates and caches what comes back. Each fetch builds its query with the developer
 * key read from user defaults, passes the URL to getText for the transfer and status check, then
 * hands the body to parseAnswer or streamURLFromPlaylist. Every error text that could hold a URL
 * goes through redacted first. The request timeout is one atomic value shared by all threads, and
 * the caches are property-list files in the sandbox caches folder.
 */
#include "SCRadioDirectory.h"

#include "HTTPClient.h"
#include "Log.h"
#include "Sandbox.h"
#include "TextHelpers.h"
#include "UserDefaults.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kDomain = "SCRadioDirectory";

// Milliseconds, read once at the start of each request, so a change made while a request runs only
// affects later ones.
std::atomic<int64_t> g_requestTimeoutMs { 30000 };

// Read from user defaults on every call, so a changed key takes effect with the next request
// without a restart.
std::string developerKey() { return UserDefaults::standard().stringForKey(SCRadioDirectory::kDeveloperKeySetting); }

Error directoryError(int code, std::string description) { return Error { kDomain, code, std::move(description) }; }

// Writes one code point as 1 to 4 UTF-8 bytes; for example 0xE9 becomes 0xC3 0xA9. Its only caller
// passes values up to 0x10FFFF that are not surrogates.
void appendUTF8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

} // namespace

void SCRadioDirectory::setRequestTimeout(std::chrono::milliseconds timeout)
{
    // Zero or a negative duration becomes 1 ms.
    g_requestTimeoutMs.store(std::max<int64_t>(1, timeout.count()));
}

std::string SCRadioDirectory::redacted(std::string text)
{
    const std::string key = developerKey();
    if (key.empty())
        return text;
    // The key is searched both as written and percent-encoded, because it can show up in either
    // form inside a quoted URL.
    for (const std::string& form : { key, HTTPClient::percentEncode(key) })
        for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at))
            text.replace(at, form.size(), "<key>");
    return text;
}

bool SCRadioDirectory::getText(const std::string& url, std::string& body, Error* error)
{
    HTTPRequest request;
    request.url = url;
    const std::chrono::milliseconds timeout(g_requestTimeoutMs.load());
    // The connect phase gets at most 10 s even when the overall timeout is longer; the full
    // timeout bounds both the whole transfer and a stall.
    request.connectTimeout = std::min(timeout, std::chrono::milliseconds(10000));
    request.totalTimeout = timeout;
    request.stallTimeout = timeout;
    // 16 MiB (16,777,216 bytes) caps the body that is read.
    request.maxResponseBytes = 16u << 20;
    HTTPResponse response;
    Error failure;
    if (!HTTPClient::perform(request, response, &failure)) {
        if (error)
            *error = Error { failure.domain, failure.code, redacted(failure.description) };
        return false;
    }
    if (response.status != 200) {
        // Any HTTP status other than 200 fails, with that status as the error code.
        if (error)
            *error = directoryError(int(response.status), redacted(HTTPClient::statusError(response).description));
        return false;
    }
    body = std::move(response.body);
    return true;
}

bool SCRadioDirectory::parseAnswer(
    std::string_view body, std::string_view listKey, std::string_view itemKey, Value::Array& items, Error* error)
{
    Error parseError;
    const std::optional<Value> root = Value::fromJSON(body, &parseError);
    if (!root || !root->isDictionary()) {
        if (error)
            *error = directoryError(-1, "The radio directory's answer is not readable: " + parseError.description);
        return false;
    }
    const Value& response = (*root)["response"];
    const int64_t status = response["statusCode"].integerValue();
    if (status != 200) {
        if (error)
            *error = directoryError(int(status),
                formatString("Error code %d, %s", int(status), response["statusText"].stringValue().c_str()));
        return false;
    }
    // `items` is cleared only after every check has passed, so on any failure the caller's array
    // stays as it was.
    const Value& list = response["data"][listKey][itemKey];
    if (list.isNull()) {
        if (error)
            *error = directoryError(-1, "The radio directory's answer holds no list");
        return false;
    }
    items.clear();
    // Elements of the list that are not dictionaries are dropped. A list value that is neither an
    // array nor a dictionary gives an empty list and still returns true.
    if (list.isArray()) {
        for (const Value& item : list.array())
            if (item.isDictionary())
                items.push_back(item);
    } else if (list.isDictionary()) {
        items.push_back(list);
    }
    return true;
}

bool SCRadioDirectory::fetchGenres(Value::Array& genres, Error* error)
{
    const std::string url = HTTPClient::baseURL(kBaseURLSetting, kDefaultBaseURL) + "/genre/primary";
    std::string body;
    // Because of the short-circuit, the answer is parsed only when the transfer succeeded, and
    // both steps report through the same `error`.
    return getText(HTTPClient::withQuery(url, { { "k", developerKey() }, { "f", "json" } }), body, error)
        && parseAnswer(body, "genrelist", "genre", genres, error);
}

bool SCRadioDirectory::fetchStations(
    const std::string& genreId, const std::string& keyword, Value::Array& stations, Error* error)
{
    HTTPFields query { { "k", developerKey() }, { "f", "json" }, { "mt", "audio/mpeg" } };
    // Empty filters are left out of the query entirely; they are never sent as empty values.
    if (!genreId.empty())
        query.emplace_back("genre_id", genreId);
    if (!keyword.empty())
        query.emplace_back("search", keyword);
    const std::string url = HTTPClient::baseURL(kBaseURLSetting, kDefaultBaseURL) + "/station/advancedsearch";
    std::string body;
    return getText(HTTPClient::withQuery(url, query), body, error)
        && parseAnswer(body, "stationlist", "station", stations, error);
}

bool SCRadioDirectory::fetchStreamURL(const std::string& stationId, std::string& url, Error* error)
{
    const std::string base = HTTPClient::baseURL(kTuneInURLSetting, kDefaultTuneInURL);
    std::string body;
    if (!getText(HTTPClient::withQuery(base, { { "id", stationId } }), body, error))
        return false;
    std::optional<std::string> stream = streamURLFromPlaylist(body);
    if (!stream) {
        if (error)
            *error = directoryError(-1, "The station's playlist names no http or https stream");
        return false;
    }
    url = std::move(*stream);
    return true;
}

std::optional<std::string> SCRadioDirectory::streamURLFromPlaylist(std::string_view text)
{
    const std::optional<IniSections> sections = iniValue(text);
    if (!sections)
        return std::nullopt;
    // Section names are matched as written by the directory, and also lower-cased
    // the way most playlist writers spell them.
    for (const char* name : { "playlist", "Playlist" }) {
        const auto section = sections->find(name);
        if (section == sections->end())
            continue;
        // A "playlist" section that lacks "File1" falls through to "Playlist". The first section
        // that has File1 decides the result, and the other section is not tried if that URL is
        // refused.
        const auto file = section->second.find("File1");
        if (file == section->second.end())
            continue;
        std::string url = file->second;
        // Trailing spaces, tabs and carriage returns are removed, for example the CR left by CRLF
        // line endings.
        while (!url.empty() && (url.back() == ' ' || url.back() == '\t' || url.back() == '\r'))
            url.pop_back();
        if (HTTPClient::isAllowedURL(url))
            return url;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string SCRadioDirectory::decodeXMLEntities(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        // A reference runs from '&' to the next ';' and may be at most 11 characters long. When it
        // is longer, has no ';' or is unknown, a literal '&' is written and copying continues at
        // the next character. So "&amp" without a ';' stays exactly as it is.
        const size_t end = text.find(';', i);
        if (end == std::string_view::npos || end - i > 12) {
            out += '&';
            continue;
        }
        const std::string_view name = text.substr(i + 1, end - i - 1);
        std::optional<uint32_t> code;
        if (name == "amp")
            code = '&';
        else if (name == "lt")
            code = '<';
        else if (name == "gt")
            code = '>';
        else if (name == "quot")
            code = '"';
        else if (name == "apos")
            code = '\'';
        else if (name.size() > 1 && name[0] == '#') {
            // For example, "&#x41;" gives the name "#x41", hex digits "41" and the value 65, which
            // is 'A'.
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            uint32_t value = 0;
            bool valid = !digits.empty();
            for (char c : digits) {
                int d = -1;
                if (c >= '0' && c <= '9')
                    d = c - '0';
                else if (hex && c >= 'a' && c <= 'f')
                    d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F')
                    d = c - 'A' + 10;
                // The value is checked before each multiply, so it never overflows uint32_t: at
                // most 0x10FFFF * 16 + 15.
                if (d < 0 || value > 0x10FFFF) {
                    valid = false;
                    break;
                }
                value = value * (hex ? 16 : 10) + uint32_t(d);
            }
            // No NUL, no surrogates, nothing beyond Unicode.
            if (valid && value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF))
                code = value;
        }
        if (!code) {
            out += '&';
            continue;
        }
        appendUTF8(out, *code);
        // Skips to the ';' so that the loop's ++i resumes after the reference.
        i = end;
    }
    return out;
}

bool SCRadioDirectory::isSafeGenreId(std::string_view id)
{
    // Limited to 1 to 20 ASCII digits because the id becomes part of a cache file name;
    // separators, dots and letters can never reach the path.
    if (id.empty() || id.size() > 20)
        return false;
    for (char c : id)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string SCRadioDirectory::idText(const Value& id)
{
    if (id.isInteger())
        return std::to_string(id.integerValue());
    if (id.isDouble()) {
        const double value = id.doubleValue();
        // A whole number below 1e15 is written without a fraction, for example 1234.0 gives
        // "1234". A fraction such as 12.5, or a non-finite value, gives an empty string.
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
            return std::to_string(int64_t(value));
        return {};
    }
    return id.stringValue();
}

fs::path SCRadioDirectory::genresCacheFile() { return Sandbox::caches() / "SCRadioInputPluginGenres.plist"; }

std::optional<fs::path> SCRadioDirectory::stationsCacheFile(std::string_view genreId)
{
    if (!isSafeGenreId(genreId))
        return std::nullopt;
    return Sandbox::caches() / ("SCRadioInputPlugin_" + std::string(genreId) + ".plist");
}

std::optional<Value::Array> SCRadioDirectory::readCache(const fs::path& file, double freshness, bool* fresh)
{
    // Cleared first, so every early return reports the cache as not fresh.
    if (fresh)
        *fresh = false;
    std::error_code failure;
    const fs::file_time_type modified = fs::last_write_time(file, failure);
    if (failure)
        return std::nullopt;
    const std::optional<Value> cached = Value::readPropertyListFile(file);
    if (!cached || !cached->isArray())
        return std::nullopt;
    if (fresh) {
        // The age is counted from the file's modification time on the file clock. A timestamp in
        // the future gives a negative age, which counts as fresh.
        const auto age = std::chrono::duration<double>(fs::file_time_type::clock::now() - modified).count();
        *fresh = age < freshness;
    }
    return cached->array();
}

bool SCRadioDirectory::writeCache(const fs::path& file, const Value::Array& items, Error* error)
{
    std::error_code failure;
    // The folder is created if missing, and kept out of backups before the list is written as an
    // XML property list.
    fs::create_directories(file.parent_path(), failure);
    if (failure) {
        if (error)
            *error = Error::posix(failure.value(), "Can't create the cache folder: " + failure.message());
        return false;
    }
    Sandbox::excludeFromBackup(file.parent_path());
    return Value(items).writePropertyListFile(file, Value::PropertyListFormat::XML, error);
}
