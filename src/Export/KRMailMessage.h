#pragma once

// A mail to hand to the desktop's mail client: an RFC 5322 message, MIME multipart
// with an HTML body and file attachments in base64, marked "X-Unsent: 1" so that mail
// clients open it as a draft to send.
//
// Every text that reaches a header (the subject, an attachment's name) may come from
// the user: CR and LF are dropped, non-ASCII subjects are RFC 2047 encoded words and
// attachment names carry an RFC 2231 filename* beside an ASCII fallback. The body is
// the caller's HTML; escapeHTML() is for the texts put into it.
//
// Plain data; any thread.

#include "Error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct KRMailAttachment {
    std::filesystem::path file;
    std::string mimeType;
    std::string fileName; // as the recipient sees it
};

class KRMailMessage {
public:
    std::string subject;
    std::string htmlBody;
    std::vector<std::string> recipients;
    std::vector<KRMailAttachment> attachments;

    // The whole message; false when an attachment cannot be read.
    bool build(std::string& message, Error* error = nullptr) const;
    // Writes it to a new file "<name>.eml" in a private temporary folder of its own.
    bool writeToTemporaryFile(std::filesystem::path& eml, Error* error = nullptr) const;

    // &, <, >, " and ' as entities.
    static std::string escapeHTML(std::string_view text);
    // The text with CR and LF (and other control characters) dropped.
    static std::string headerSafe(std::string_view text);
    // The Subject value: as it stands when plain printable ASCII, else RFC 2047 "B" words.
    static std::string encodeHeaderText(std::string_view text);
    static std::string base64(std::string_view bytes, bool wrapLines);
};
