/*
 * Turns the five audio type codes into file extensions and MIME types, and back, through one
 * table. Moves a rendered file into a folder under the first name no existing entry has. Builds
 * the export mail from a body resource whose placeholders are filled with the title and footer.
 * moveToFolder depends on moveItem refusing an existing target, so a name taken by another writer
 * leads to the next name instead of an overwrite.
 */
#include "KRExportDelivery.h"

#include "AtomicFile.h"
#include "FileMove.h"
#include "Localization.h"
#include "Sandbox.h"

#include <cerrno>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t fourCC(const char (&code)[5])
{
    // Packs the four characters big-endian, first in the top byte: "MPG3" gives 'M'<<24 | 'P'<<16
    // | 'G'<<8 | '3'. Being constexpr, the table below is built at compile time.
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8
        | uint8_t(code[3]);
}

void replaceAll(std::string& text, std::string_view field, std::string_view value)
{
    // Searching again from after the inserted value keeps a value that contains the field from
    // being replaced endlessly: replacing "%@" with "a%@" resumes past the new text.
    for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size()))
        text.replace(at, field.size(), value);
}

struct AudioType {
    uint32_t code;
    const char* extension;
    const char* mimeType;
};
constexpr AudioType kAudioTypes[] = {
    { fourCC("MPG3"), "mp3", "audio/mpeg" },
    { fourCC("m4af"), "m4a", "audio/mp4" },
    { fourCC("caff"), "caf", "audio/x-caf" },
    { fourCC("AIFF"), "aiff", "audio/aiff" },
    { fourCC("WAVE"), "wav", "audio/wav" },
};

const AudioType* audioType(uint32_t code)
{
    // A linear search; a code not in the table gives null, which the public lookups turn into an
    // empty string.
    for (const AudioType& type : kAudioTypes)
        if (type.code == code)
            return &type;
    return nullptr;
}

// folder/name.ext, else "name n.ext" for n = 2, 3, ... : the first that does not exist.
fs::path uniqueUrlInFolder(const fs::path& folder, const std::string& name, const std::string& extension)
{
    fs::path candidate = folder / (name + "." + extension);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as taken. With "Demo.mp3"
    // and "Demo 2.mp3" present, the result is "Demo 3.mp3".
    for (unsigned long n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = folder / (name + " " + std::to_string(n) + "." + extension);
    return candidate;
}

} // namespace

std::string KRExportDelivery::pathExtensionForAudioType(uint32_t type)
{
    const AudioType* found = audioType(type);
    return found ? found->extension : std::string();
}

std::string KRExportDelivery::mimeTypeForAudioType(uint32_t type)
{
    const AudioType* found = audioType(type);
    return found ? found->mimeType : std::string();
}

uint32_t KRExportDelivery::audioTypeForPathExtension(std::string_view extension)
{
    // The match is exact and case-sensitive, so "MP3" gives 0.
    for (const AudioType& type : kAudioTypes)
        if (extension == type.extension)
            return type.code;
    return 0;
}

bool KRExportDelivery::moveToFolder(const fs::path& rendered, const fs::path& folder, const std::string& name,
    const std::string& extension, fs::path& exported, Error* error)
{
    // A name taken between the check and the move is never replaced: the move refuses
    // it (EEXIST) and the next free name is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each attempt searches again from the plain name, so a name freed meanwhile can be
        // picked.
        const fs::path candidate = uniqueUrlInFolder(folder, name, extension);
        Error moveError;
        if (moveItem(rendered, candidate, &moveError)) {
            exported = candidate;
            return true;
        }
        // Any error other than EEXIST stops at once; only a taken name is retried, up to 100
        // times.
        if (moveError.code != EEXIST)
            return fail(error, moveError);
    }
    return fail(error, Error::posix(EEXIST, "No free name for the file in " + folder.string()));
}

bool KRExportDelivery::moveToDocuments(
    const fs::path& rendered, const std::string& name, const std::string& extension, fs::path& exported, Error* error)
{
    return moveToFolder(rendered, Sandbox::documents(), name, extension, exported, error);
}

std::string KRExportDelivery::mailBody(const std::string& title)
{
    std::string body;
    const fs::path resource = Sandbox::resource("Export/MailBody.html");
    // A missing or unreadable resource gives an empty body, which exportMail still puts into the
    // mail.
    if (resource.empty() || !readWholeFile(resource, body))
        return {};
    // The title comes from the user and is escaped for HTML; the fixed footer URL is inserted as
    // it stands.
    replaceAll(body, "$(SONG_NAME)", KRMailMessage::escapeHTML(title));
    replaceAll(body, "$(FOOTER_TEXT)",
        KRMailMessage::escapeHTML(localized("The attached file was made with LAME, a high quality MP3 encoder")));
    replaceAll(body, "$(FOOTER_URL)", "https://lame.sourceforge.io/");
    return body;
}

KRMailMessage KRExportDelivery::exportMail(const fs::path& rendered, const std::string& title, uint32_t type)
{
    KRMailMessage mail;
    std::string subject = localized("Checkout %@");
    // The subject is not HTML, so the title goes in unescaped; build() later strips control
    // characters from it and encodes it.
    replaceAll(subject, "%@", title);
    mail.subject = subject;
    mail.htmlBody = mailBody(title);
    // The attachment is named after the title plus the type's extension; a code not in the table
    // leaves "title." with nothing after the dot.
    mail.attachments = { { rendered, mimeTypeForAudioType(type), title + "." + pathExtensionForAudioType(type) } };
    return mail;
}
