#pragma once

// File URLs as text, the form stored settings and opened-file lists carry: "file://"
// and the absolute path with bytes outside the URL path alphabet percent-encoded; a
// folder's URL ends in "/".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class FileURL {
public:
    // `path` made absolute; a trailing "/" when it names an existing folder.
    static std::string absoluteString(const std::filesystem::path& path);
    // The path of a "file:" URL ("file:///a%20b/", "file://localhost/a"); none for other
    // schemes, other hosts, bad escapes or an encoded NUL. A trailing "/" is dropped.
    static std::optional<std::filesystem::path> pathFromString(std::string_view url);
};
