/*
 * Turns a KRMailMessage into MIME multipart/mixed text and writes it as an .eml file. build()
 * writes the headers, then the HTML body in base64, then one base64 part per attachment, reading
 * each attachment whole into memory. The static helpers strip control characters from header text,
 * turn non-plain subjects into encoded words and escape text for HTML. writeToTemporaryFile builds
 * the message first, so an unreadable attachment creates no file, and only then makes a new folder
 * to hold the message.
 */
#include "KRMailMessage.h"

#include "AtomicFile.h"
#include "HTTPClient.h"
#include "OAuthLogin.h"
#include "VNTemporaryFileURL.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

bool isPlainASCII(std::string_view text)
{
    // Only bytes 0x20 to 0x7e count as plain; every byte of a multi-byte UTF-8 character is 0x80
    // or above, so any such character forces encoding.
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x7f)
            return false;
    return true;
}

// Cuts UTF-8 text into pieces of at most `limit` bytes without splitting a character.
std::vector<std::string_view> utf8Pieces(std::string_view text, size_t limit)
{
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        size_t cut = std::min(limit, text.size());
        // A byte of the form 10xxxxxx continues a character, so the cut moves back to a lead byte.
        // With limit 45 and a three-byte character at bytes 44 to 46, the cut lands at 44.
        while (cut < text.size() && cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80)
            --cut;
        // Reached only when no lead byte lies within the limit; cutting at the limit then keeps
        // the loop moving forward.
        if (cut == 0)
            cut = std::min(limit, text.size());
        pieces.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    return pieces;
}

// The quoted-string form of an ASCII fallback name: no quotes, backslashes or control characters.
std::string asciiFallback(std::string_view name)
{
    std::string out;
    for (unsigned char c : name)
        out += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? char(c) : '_';
    return out.empty() ? "attachment" : out;
}

std::string dateHeader()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    // localtime_r fills a caller-owned struct; %z writes the numeric zone offset that a mail Date
    // header carries.
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local);
    return text;
}

} // namespace

std::string KRMailMessage::escapeHTML(std::string_view text)
{
    std::string out;
    // A single pass over the input, so the '&' of an entity written here is never escaped again.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string KRMailMessage::headerSafe(std::string_view text)
{
    std::string out;
    // Bytes below 0x20 and 0x7f are dropped, a tab becomes a space, and bytes from 0x80 up are
    // kept, so UTF-8 text reaches encodeHeaderText intact.
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f)
            out += char(c);
        else if (c == '\t')
            out += ' ';
    return out;
}

std::string KRMailMessage::base64(std::string_view bytes, bool wrapLines)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes.size() * 4 / 3 + bytes.size() / 38 + 8);
    size_t column = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The last group may hold one or two bytes. The missing bytes count as zero and their
        // output characters become '=', so one byte gives two characters plus "==".
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (n > 1)
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (n > 2)
            v |= uint8_t(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? alphabet[v & 63] : '=';
        column += 4;
        // 76 characters per line, that is 19 groups from 57 input bytes, the MIME line length.
        if (wrapLines && column == 76) {
            out += "\r\n";
            column = 0;
        }
    }
    if (wrapLines && column > 0)
        out += "\r\n";
    return out;
}

std::string KRMailMessage::encodeHeaderText(std::string_view text)
{
    const std::string safe = headerSafe(text);
    // Text passes unchanged only when it is plain, holds no "=?" that a reader could take for an
    // encoded word, and is at most 900 bytes; otherwise it is split into encoded words.
    if (isPlainASCII(safe) && safe.find("=?") == std::string::npos && safe.size() <= 900)
        return safe;
    // Encoded words of at most 75 characters: 45 bytes of text give 60 of base64.
    std::string out;
    for (std::string_view piece : utf8Pieces(safe, 45)) {
        if (!out.empty())
            out += "\r\n ";
        // "=?UTF-8?B?", 60 base64 characters and "?=" make 72. Each later word goes on a folded
        // continuation line that starts with a space.
        out += "=?UTF-8?B?" + base64(piece, false) + "?=";
    }
    return out;
}

bool KRMailMessage::build(std::string& message, Error* error) const
{
    // Base64 output never contains "=_", since '=' appears only as padding at the end, so neither
    // base64 part can contain this boundary; the random part comes from PKCE::makeState.
    const std::string boundary = "=_Tessaro2_" + PKCE::makeState();
    message.clear();
    message += "MIME-Version: 1.0\r\n";
    message += "Date: " + dateHeader() + "\r\n";
    if (!recipients.empty()) {
        std::string to;
        for (const std::string& recipient : recipients)
            to += (to.empty() ? "" : ", ") + headerSafe(recipient);
        message += "To: " + to + "\r\n";
    }
    message += "Subject: " + encodeHeaderText(subject) + "\r\n";
    message += "X-Unsent: 1\r\n";
    message += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    message += "This is a message in MIME format.\r\n";

    message += "--" + boundary + "\r\n";
    message += "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    message += base64(htmlBody, true);

    for (const KRMailAttachment& attachment : attachments) {
        std::string contents;
        // An unreadable attachment ends the build with false; `message` keeps what was written up
        // to that point.
        if (!readWholeFile(attachment.file, contents, error))
            return false;
        const std::string name = headerSafe(attachment.fileName);
        const std::string fallback = asciiFallback(name);
        const std::string type
            = headerSafe(attachment.mimeType.empty() ? "application/octet-stream" : attachment.mimeType);
        message += "--" + boundary + "\r\n";
        message += "Content-Type: " + type + "; name=\"" + fallback + "\"\r\n";
        message += "Content-Transfer-Encoding: base64\r\n";
        // The RFC 2231 name first: readers that know it take it, the others the ASCII one.
        message += "Content-Disposition: attachment";
        // The filename* parameter is written only when the fallback differs from the name.
        // "Démo.mp3" gives "D__mo.mp3", since both bytes of é become '_', so both names are
        // written.
        if (fallback != name)
            message += "; filename*=UTF-8''" + HTTPClient::percentEncode(name) + ";\r\n";
        // After filename*, the line ended with ";\r\n", so the ASCII name goes on a folded line
        // that starts with a space.
        message += std::string(fallback != name ? " " : "; ") + "filename=\"" + fallback + "\"";
        message += "\r\n\r\n";
        message += base64(contents, true);
    }
    // The closing delimiter is the boundary with "--" appended, which ends the multipart body.
    message += "--" + boundary + "--\r\n";
    return true;
}

bool KRMailMessage::writeToTemporaryFile(std::filesystem::path& eml, Error* error) const
{
    std::string message;
    if (!build(message, error))
        return false;
    const std::filesystem::path base = VNTemporaryFileURL();
    if (base.empty())
        return fail(error, Error::posix(EACCES, "No private temporary folder for the mail"));
    std::string folder = base.string() + "-mail-XXXXXX";
    // mkdtemp replaces the six X's and creates the folder with owner-only access; every call gets
    // its own folder, so "Message.eml" never clashes.
    if (!mkdtemp(folder.data()))
        return fail(error, Error::posix(errno, "The mail could not be prepared"));
    eml = std::filesystem::path(folder) / "Message.eml";
    return writeFileAtomically(eml, message, error);
}
