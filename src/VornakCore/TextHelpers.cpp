/*
 * Text helpers that work on Unicode code points: input is strictly decoded from UTF-8, examined or
 * trimmed as code points, and encoded back. iniValue turns INI text into named sections of
 * key/value maps. pathString turns text into a string of ASCII letters, digits, '-', '.' and '_'
 * only. Both return nothing when the input is not valid UTF-8.
 */
#include "TextHelpers.h"

#include "Log.h"

#include <algorithm>
#include <vector>

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::u32string> decodeUtf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra;
        char32_t cp, minimum;
        // The lead byte gives the number of continuation bytes, its payload bits and the smallest
        // code point that length may encode; continuation bytes, or 0xF8 and above, as leads are
        // refused.
        if (lead < 0x80) {
            extra = 0, cp = lead, minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        // The lead and all of its continuation bytes must lie inside the text.
        if (text.size() - i <= size_t(extra))
            return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + size_t(k)]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80, and fails.
        // ED A0 80 gives U+D800, a surrogate, and fails too.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += size_t(extra) + 1;
    }
    return out;
}

// Expects valid code points, as decodeUtf8 produces; U+00E9 becomes C3 A9.
std::string encodeUtf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Line feed through carriage return, next line, and the two Unicode separators each end a line.
bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// White space and line breaks: tab to carriage return, and Unicode's separators.
bool isWhitespaceOrNewline(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view trimmed(std::u32string_view text)
{
    while (!text.empty() && isWhitespaceOrNewline(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isWhitespaceOrNewline(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<IniSections> iniValue(std::string_view text)
{
    const std::optional<std::u32string> decoded = decodeUtf8(text);
    if (!decoded) {
        logLine("Invalid INI text: it is not UTF-8");
        return std::nullopt;
    }
    IniSections sections;
    std::string sectionName;
    std::map<std::string, std::string> section;
    const std::u32string_view all = *decoded;
    // Running up to start == size takes the last line even without a final newline. Each newline
    // character ends a line, so CR LF leaves an empty line, which is skipped.
    for (size_t start = 0; start <= all.size();) {
        const size_t end = std::find_if(all.begin() + long(start), all.end(), isNewline) - all.begin();
        const std::u32string_view line = trimmed(all.substr(start, end - start));
        start = end + 1;
        // Blank lines and lines that start with ';' after trimming are ignored as comments.
        if (line.empty() || line.front() == U';')
            continue;
        const std::string lineText = encodeUtf8(line);
        if (line.front() == U'[') {
            // A section is stored only when it has at least one key, so empty sections never
            // appear, and a repeated section name replaces the earlier one. Keys before any header
            // go under the empty name.
            if (!section.empty())
                sections[sectionName] = std::move(section);
            const size_t close = line.find(U']');
            if (close == std::u32string_view::npos) {
                logLine("Invalid format of line '%s', ']' expected but don't found", lineText.c_str());
                return std::nullopt;
            }
            // The name is everything between '[' and the first ']', untrimmed; text after the ']'
            // is ignored.
            sectionName = encodeUtf8(line.substr(1, close - 1));
            section.clear();
            continue;
        }
        const size_t equals = line.find(U'=');
        if (equals == std::u32string_view::npos) {
            logLine("Invalid format of line '%s', the '=' not found", lineText.c_str());
            return std::nullopt;
        }
        // Only the first '=' splits the line, so "a=b=c" gives key "a" and value "b=c".
        const std::u32string_view key = trimmed(line.substr(0, equals));
        const std::u32string_view value = trimmed(line.substr(equals + 1));
        if (key.empty() || value.empty()) {
            logLine("Invalid format of line '%s', line must have format 'name=value' with non-empty name and value",
                lineText.c_str());
            return std::nullopt;
        }
        // A repeated key in a section keeps its last value.
        section[encodeUtf8(key)] = encodeUtf8(value);
    }
    if (!section.empty())
        sections[sectionName] = std::move(section);
    return sections;
}

std::optional<std::string> pathString(std::string_view text)
{
    const std::optional<std::u32string> decoded = decodeUtf8(text);
    if (!decoded)
        return std::nullopt;
    std::string out;
    out.reserve(decoded->size());
    for (char32_t c : *decoded) {
        // ASCII letters, digits, '-', '.' and '_' pass through; white space and line breaks become
        // '-'; everything else becomes "_", or "__" above U+FFFF. So "é x" gives "_-x".
        const bool safe = (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'-'
            || c == U'.' || c == U'_';
        if (isWhitespaceOrNewline(c))
            out += '-';
        else if (safe)
            out += char(c);
        else
            out += c > 0xFFFF ? "__" : "_";
    }
    return out;
}
