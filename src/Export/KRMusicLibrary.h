#pragma once

// The user's music library on the desktop: the audio files of the music folder
// (the desktop's music folder, Sandbox::userDirectory), described by their own
// tags through FFmpeg. Files that carry a picture stream other than cover art (videos)
// are left out. A chosen song is converted into a temporary WAV file for the import;
// the user's file is only read.
//
// Threads: any but the render thread; calls are independent.

#include "Error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class KRMusicLibrary {
public:
    struct Song {
        std::filesystem::path path;
        std::string title; // the file's name without extension when untagged
        std::string artist;
        std::string album;
        double duration = 0; // seconds; 0 when unknown
    };

    static std::filesystem::path musicFolder();

    // Every song under `folder` (sub-folders included, hidden entries and links to
    // folders not followed), at most `limit` files looked at.
    static std::vector<Song> scan(const std::filesystem::path& folder, size_t limit = 20000);
    // One file; false when it is no audio or a video.
    static bool describe(const std::filesystem::path& file, Song* song);

    // The query names the library screen's rows may carry: "songs" (by title),
    // "albums" (by album, then title), "artists" (by artist, then title). False for any
    // other name: a row never decides what code runs.
    static bool sortForQuery(const std::string& query, std::vector<Song>& songs);

    // A new temporary WAV file (32-bit float, the song's rate, one or two channels)
    // with the song's audio; empty with the error filled when it cannot be read.
    static std::filesystem::path exportToTemporaryFile(const std::filesystem::path& song, Error* error);
};
