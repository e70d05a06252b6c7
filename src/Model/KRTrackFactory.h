#pragma once

// Makes new tracks: the stream description every track and segment of a session uses,
// a routing name, default mixing values and the next colour of a fixed palette; and
// tracks imported from audio files, whose segment files go into the storage folder.
//
// A factory is made for one task and used by one thread at a time; imports may run
// on a background queue. The tracks it returns belong to nobody yet: adding them to
// the model happens on the main thread.

#include "AudioTypes.h"
#include "Error.h"
#include "KRColor.h"
#include "KRImportSource.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KRModel;
class KRSoundTrack;
class WorkProgress;

// The track colour palette: 24-bit entries, red in the lowest byte.
inline constexpr std::array<uint32_t, 93> kKRTrackPalette = {
    0x70DB93,
    0xF0F8FF,
    0x99CC32,
    0xF5F5DC,
    0x5C3317,
    0xFFE4C4,
    0x9F5F9F,
    0xB5A642,
    0xD9D919,
    0xA62A2A,
    0x8C7853,
    0xA67D3D,
    0x5F9F9F,
    0xD98719,
    0xB87333,
    0xFF7F00,
    0x42426F,
    0x5C4033,
    0x2F4F2F,
    0x4A766E,
    0x4F4F2F,
    0x9932CD,
    0x871F78,
    0x6B238E,
    0x2F4F4F,
    0x97684F,
    0x7093DB,
    0xCC3299,
    0x4F2F4F,
    0x856363,
    0xD19275,
    0x8E2323,
    0x238E23,
    0xCD7F32,
    0xDBDB70,
    0xC0C0C0,
    0x527F76,
    0x93DB70,
    0xF0FFF0,
    0x215E21,
    0x4E2F2F,
    0x9F9F5F,
    0xC0D9D9,
    0xA8A8A8,
    0x8F8FBD,
    0x32CD32,
    0xE47833,
    0x8E236B,
    0x32CD99,
    0x3232CD,
    0x6B8E23,
    0x9370DB,
    0x426F42,
    0x7F00FF,
    0x7FFF00,
    0x70DBDB,
    0xDB7093,
    0xA68064,
    0x2F2F4F,
    0x23238E,
    0x4D4DFF,
    0xFF6EC7,
    0x00009C,
    0xEBC79E,
    0xCFB53B,
    0xFF7F00,
    0xFF2400,
    0xDB70DB,
    0x8FBC8F,
    0xAFEEEE,
    0xFFDA89,
    0xBC8F8F,
    0xEAADEA,
    0xD9D9F3,
    0x5959AB,
    0x6F4242,
    0x8C1717,
    0x238E68,
    0xFFF5EE,
    0x6B4226,
    0x8E6B23,
    0xE6E8FA,
    0x3299CC,
    0x007FFF,
    0xFF1CAE,
    0x00FF7F,
    0x236B8E,
    0x38B0DE,
    0xDB9370,
    0xD8BFD8,
    0xADEAEA,
    0x5C4033,
    0xCDCDCD,
};

class KRTrackFactory {
public:
    // Stores imported segment files in `storagePath`; none means the private temporary
    // folder.
    explicit KRTrackFactory(std::optional<std::filesystem::path> storagePath = std::nullopt)
        : m_storagePath(std::move(storagePath))
    {
    }

    // Stores into the folder of `model`'s current session (the temporary folder without
    // one). Main thread: elsewhere it logs and stores into the temporary folder; a task
    // that runs off the main thread takes factoryWithStorageURL with the folder read
    // where it began.
    static KRTrackFactory factory(const KRModel& model);
    static KRTrackFactory factoryWithStorageURL(std::filesystem::path folder)
    {
        return KRTrackFactory(std::move(folder));
    }

    const std::optional<std::filesystem::path>& storagePath() const { return m_storagePath; }
    void setStoragePath(std::optional<std::filesystem::path> path) { m_storagePath = std::move(path); }
    // Where the imports below report how far they are, and look whether to stop: a
    // cancelled import makes no track (and a folder's import none of the rest).
    void setProgress(std::shared_ptr<WorkProgress> progress) { m_progress = std::move(progress); }

    // The linear-PCM description of a session's tracks: sample format 8, 16, 24 (8.24
    // fixed point in 32 bits) or anything else for 32-bit float; more than one channel
    // is non-interleaved (for 24 bits: any count but exactly 1), so the byte counts are
    // those of one channel.
    static StreamDescription streamFormatForSampleRate(uint32_t sampleRate, int32_t sampleFormat, uint32_t channels);

    // The opaque colour of a palette entry: red from the lowest byte, blue from the third.
    static constexpr KRColor colorForPaletteEntry(uint32_t entry)
    {
        return { (entry & 0xFF) / 255.0, ((entry >> 8) & 0xFF) / 255.0, ((entry >> 16) & 0xFF) / 255.0, 1.0 };
    }
    // The colour of the index-th track made: palette entry (index + 25) mod 93.
    static KRColor colorForTrackIndex(uint32_t index)
    {
        return colorForPaletteEntry(kKRTrackPalette[(index + 25u) % kKRTrackPalette.size()]);
    }

    // A new empty track of type 1 (mono), 2 (stereo) or 3 (music; two channels) in the
    // session's format: an empty title, a fresh UUID as routing name, volume 1, pans
    // -1 and +1 unless mono, and the next palette colour. Any thread.
    static std::shared_ptr<KRSoundTrack> trackOfType(int32_t type, int32_t sampleFormat, uint32_t sampleRate);

    // A new track holding the file as one audio segment whose files go to the storage
    // folder: mono for a mono file, stereo otherwise (more channels are mixed down to
    // two). Null, with the error filled, when the file is not audio FFmpeg reads. Errors
    // name the file as the user knows it (KRImportSource), never by the path read.
    std::shared_ptr<KRSoundTrack> soundTrackWithContentsOfURL(
        const KRImportSource& source, int32_t sampleFormat, uint32_t sampleRate, Error* error = nullptr) const
    {
        return soundTrackWithContentsOfURL(source, sampleFormat, sampleRate, error, 0.0, 1.0);
    }
    // The extensions of the audio files it imports (lowercase), and whether a file's
    // name carries one of them, ignoring case. Any thread.
    static const std::vector<std::string>& audioExtensions();
    static bool importsAudioName(const std::filesystem::path& name);
    // By extension, ignoring case: a MIDI file ("mid", "smf") gives no track and is not
    // read; an audio extension of the import list gives the one imported track; anything
    // else, or a failed import, gives none, with `error` saying why.
    std::optional<std::vector<std::shared_ptr<KRSoundTrack>>> tracksWithContentsOfURL(
        const KRImportSource& source, int32_t sampleFormat, uint32_t sampleRate, Error* error = nullptr) const;
    // One track per entry of the folder that imports, whatever its extension, in name
    // order. Hidden entries and sub-folders are left out and logged; each file that gives
    // no track is left out with why in `failures`, naming it as a member of the folder's
    // source (a stem archive's file as that file in that archive), as is a folder that
    // cannot be listed.
    std::vector<std::shared_ptr<KRSoundTrack>> tracksWithContentsOfURLOfFolder(const KRImportSource& folder,
        int32_t sampleFormat, uint32_t sampleRate, std::vector<Error>* failures = nullptr) const;

    // Tracks made so far in this process; it picks the next palette colour.
    static uint32_t madeTracksCount() { return s_madeTracks.load(std::memory_order_relaxed); }

private:
    // The file's share of the progress runs from `base` to `base + span`.
    std::shared_ptr<KRSoundTrack> soundTrackWithContentsOfURL(const KRImportSource& source, int32_t sampleFormat,
        uint32_t sampleRate, Error* error, double base, double span) const;

    std::optional<std::filesystem::path> m_storagePath;
    std::shared_ptr<WorkProgress> m_progress;
    // Process-wide; tracks may be made on the main thread and on an import queue.
    static std::atomic<uint32_t> s_madeTracks;
};
