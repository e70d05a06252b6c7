#include "FileURL.h"

#include "PercentEscape.h"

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

} // namespace

std::string FileURL::absoluteString(const fs::path& path)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // When the path cannot be made absolute, it is used as given, so a URL is still produced.
    if (ec)
        absolute = path;
    std::string text = absolute.lexically_normal().string();
    if (fs::is_directory(absolute, ec) && (text.empty() || text.back() != '/'))
        text += '/';
    std::string url = "file://";
    for (unsigned char c : text) {
        if (keptInPath(c))
            url += char(c);
        else
            appendPercentEscape(url, c);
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
    // Only a lowercase "localhost" is removed; whatever remains must start with "/", or the URL is
    // refused.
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
        const int byte = percentEscapedByte(url, i);
        if (byte <= 0) // a bad escape, or an encoded NUL
            return std::nullopt;
        path += char(byte);
        // This skips the two hex digits that the escape used.
        i += 2;
    }
    // Trailing slashes are dropped, but the root "/" is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return fs::path(path);
}
