#pragma once

// What an export does with the rendered file: moves it into Documents (or another
// folder) under a name no other file has ("Demo.mp3", then "Demo 2.mp3", ...), or makes the mail that carries
// it. Any thread; plain files only.

#include "Error.h"
#include "KRMailMessage.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class KRExportDelivery {
public:
    // 'MPG3' "mp3" "audio/mpeg", 'm4af' "m4a" "audio/mp4", 'caff' "caf" "audio/x-caf",
    // 'AIFF' "aiff" "audio/aiff", 'WAVE' "wav" "audio/wav"; empty for other codes.
    static std::string pathExtensionForAudioType(uint32_t type);
    static std::string mimeTypeForAudioType(uint32_t type);
    // The code of one of those extensions; 0 for any other.
    static uint32_t audioTypeForPathExtension(std::string_view extension);

    // Moves `rendered` into `folder` under the first free name; never replaces a file
    // (a name taken meanwhile moves on to the next). False, with the file left where
    // it was, when the move fails.
    static bool moveToFolder(const std::filesystem::path& rendered, const std::filesystem::path& folder,
        const std::string& name, const std::string& extension, std::filesystem::path& exported, Error* error = nullptr);
    // The same into Documents.
    static bool moveToDocuments(const std::filesystem::path& rendered, const std::string& name,
        const std::string& extension, std::filesystem::path& exported, Error* error = nullptr);

    // The export mail: subject "Checkout <title>", the "MailBody" resource with the
    // title (HTML-escaped) and the footer put in, the file attached as title.ext.
    static KRMailMessage exportMail(const std::filesystem::path& rendered, const std::string& title, uint32_t type);
    // The body resource with its three fields filled (the title escaped); empty when
    // the resource cannot be read.
    static std::string mailBody(const std::string& title);
};
