#pragma once

// The internet-radio station directory: its genre list, its station search (by genre
// or keyword) and the tune-in playlist that names a station's stream, with the local
// caches of the first two.
//
// Three exchanges, each a GET answered with UTF-8 text:
//   <base>/genre/primary?k=<key>&f=json                         -> genres
//   <base>/station/advancedsearch?k=<key>&f=json&mt=audio/mpeg
//                        [&genre_id=<id>][&search=<keyword>]    -> stations
//   <tune-in base>?id=<station id>                               -> a .pls playlist
// The directory answers JSON {"response": {"statusCode", "statusText", "data"}}.
// Each query value is escaped on its own, so a keyword holding "&", "=", "#" or "+"
// stays one value. The base addresses and the developer key are settings; the key is
// part of every directory URL and therefore never logged (HTTPClient logs no query;
// an error text that might quote a URL has the key taken out).
//
// What comes from the network is distrusted where it reaches something else: a genre
// id names a cache file only when it is all digits; a playlist's stream URL is taken
// only when it is http or https (the radio input and the preview player read it).
//
// Caches ("SCRadioInputPluginGenres.plist", "SCRadioInputPlugin_<id>.plist" in the
// caches folder) hold the arrays as received, written atomically; genres are fresh for
// 7200 s and stations for 1800 s after the file's modification time.
//
// Threads: the fetches block (libcurl) and belong on a background thread; the parsing
// and cache helpers are pure or touch only their files: any thread.

#include "Error.h"
#include "Value.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class SCRadioDirectory {
public:
    // Settings (user defaults) and their built-in values.
    static constexpr const char* kBaseURLSetting = "SCRadioDirectoryURL";
    static constexpr const char* kTuneInURLSetting = "SCRadioTuneInURL";
    static constexpr const char* kDeveloperKeySetting = "SCRadioDirectoryKey";
    static constexpr const char* kDefaultBaseURL = "https://api.shoutcast.com";
    static constexpr const char* kDefaultTuneInURL = "https://yp.shoutcast.com/sbin/tunein-station.pls";

    static constexpr double kGenresFreshness = 7200;
    static constexpr double kStationsFreshness = 1800;

    // Blocking exchanges. False with the reason (never quoting the key) on a failed
    // exchange, a status other than 200, or an answer without the list.
    static bool fetchGenres(Value::Array& genres, Error* error);
    // `genreId` or `keyword` (or both) may be empty.
    static bool fetchStations(
        const std::string& genreId, const std::string& keyword, Value::Array& stations, Error* error);
    // The stream URL of a station: "File1" of section "playlist", http or https only.
    static bool fetchStreamURL(const std::string& stationId, std::string& url, Error* error);

    // Parsing (what the fuzz harness feeds). `listKey`/`itemKey`: "genrelist"/"genre"
    // or "stationlist"/"station". A single object where a list is expected reads as a
    // list of one.
    static bool parseAnswer(
        std::string_view body, std::string_view listKey, std::string_view itemKey, Value::Array& items, Error* error);
    static std::optional<std::string> streamURLFromPlaylist(std::string_view text);
    // "&amp;" "&lt;" "&gt;" "&quot;" "&apos;" and numeric references; anything else kept.
    static std::string decodeXMLEntities(std::string_view text);
    // All ASCII digits, 1 to 20 of them.
    static bool isSafeGenreId(std::string_view id);
    // An id field as text: numbers are written without a fraction.
    static std::string idText(const Value& id);

    // Caches.
    static std::filesystem::path genresCacheFile();
    // None for an id that is not all digits.
    static std::optional<std::filesystem::path> stationsCacheFile(std::string_view genreId);
    // The cached array; `fresh` tells whether it is younger than `freshness` seconds.
    static std::optional<Value::Array> readCache(const std::filesystem::path& file, double freshness, bool* fresh);
    static bool writeCache(const std::filesystem::path& file, const Value::Array& items, Error* error);

    // The longest one exchange may take (30 s unless set; tests shorten it). Any thread.
    static void setRequestTimeout(std::chrono::milliseconds timeout);

    // `text` with every occurrence of the developer key replaced, for logs and messages.
    static std::string redacted(std::string text);

private:
    static bool getText(const std::string& url, std::string& body, Error* error);
};
