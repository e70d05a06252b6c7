#include "FileURL.h"

#include <cctype>

namespace fs = std::filesystem;

namespace {

// RFC 3986 pchar without "%", plus the separator.
bool keptInPath(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
        return true;
    default:
        return false;
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string FileURL::absoluteString(const fs::path& path)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec)
        absolute = path;
    std::string text = absolute.lexically_normal().string();
    if (fs::is_directory(absolute, ec) && (text.empty() || text.back() != '/'))
        text += '/';
    static const char* const kHex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : text) {
        if (keptInPath(c)) {
            url += char(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0xF];
        }
    }
    return url;
}

std::optional<fs::path> FileURL::pathFromString(std::string_view url)
{
    constexpr std::string_view kScheme = "file://";
    if (url.size() < kScheme.size())
        return std::nullopt;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
            return std::nullopt;
    url.remove_prefix(kScheme.size());
    if (url.starts_with("localhost"))
        url.remove_prefix(9);
    if (!url.starts_with('/'))
        return std::nullopt; // another host, or a relative form
    std::string path;
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '?' || url[i] == '#')
            break;
        if (url[i] != '%') {
            path += url[i];
            continue;
        }
        if (i + 2 >= url.size())
            return std::nullopt;
        const int high = hexValue(url[i + 1]), low = hexValue(url[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        path += char(high << 4 | low);
        i += 2;
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return fs::path(path);
}
