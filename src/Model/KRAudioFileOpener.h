#pragma once

// The handler of "file" URLs: imports an opened audio file, or every file of a folder sent
// by the Drumlet application, as new tracks of the current session. Reading and converting
// run on a background queue behind the modal progress view; the tracks are added on the
// main thread, and only to the session that was current when the import began.
//
// The user's files are the user's: the opened item is deleted only when it is a copy the
// system made in a folder of its own (isSystemCopy), and only once a track was added. An
// import that adds nothing keeps the file and says so; tracks beyond the session's track
// limit are dropped with their segment files, and the user is told how many. Files opened
// together are told of in one alert (KRImportReport).
//
// Main thread only (the background part touches only its own new files).

#include "VNURLHandler.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KRImportReport;
class KRModel;
class KRSoundTrack;

class KRAudioFileOpener : public VNURLHandler {
public:
    explicit KRAudioFileOpener(KRModel& model);

    // False (nothing shown) for a URL that is not a file URL or names nothing, or when no
    // session is current; otherwise starts the import and answers true at once.
    bool handleOpenURL(const std::string& url) override;
    // The same for a folder unpacked from the archive `archiveName`: every file in it that
    // imports becomes a track, and the user is told of each by its name in that archive.
    bool handleOpenURLFromDrumlet(const std::string& url, const std::string& archiveName) override;

    // Whether the item lies in a folder where the system keeps copies of its own (the
    // private temporary folder, the Documents folder's "Inbox"), so removing it after an
    // import is housekeeping, never the loss of a user's file.
    static bool isSystemCopy(const std::filesystem::path& item);

    // Main thread. Adds imported tracks to the model in order; those it refuses (beyond
    // the session's track limit) lose their segment files. Answers how many were added.
    static size_t addTracks(KRModel& model, std::vector<std::shared_ptr<KRSoundTrack>> tracks);

    // Removes the segment files of tracks that will not be used.
    static void removeFilesOfTracks(const std::vector<std::shared_ptr<KRSoundTrack>>& tracks);

private:
    // No `archiveName`: the URL is one file of the user's.
    bool startImport(const std::string& url, const std::optional<std::string>& archiveName);

    KRModel& m_model;
    std::shared_ptr<KRImportReport> m_report;
};
