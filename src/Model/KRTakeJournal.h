#pragma once

// What keeps a take alive when the process dies while recording (a crash, kill -9, the
// desktop session ending).
//
// While the model plays into a session, its recorders create their chunks in the
// session's own "Takes in progress" folder (`<session>/.recording`) instead of the
// private temporary folder. Each chunk is its channels' WAV files, whose headers the
// render thread keeps counting the samples written so far, plus a small journal file
// ("<chunk>.take") naming the track, the format, where the chunk starts on the timeline
// and the latency allowance. The pages are written back about once a second by the
// recorders' helper thread, so a power loss costs at most that; a killed process loses
// nothing the render thread wrote, since the kernel keeps the shared mappings' pages.
//
// A recording that stops normally turns its chunks into takes and removes them. Chunks
// that are still there when a session is opened belong to a recording that never
// stopped: `KRRecoverInterruptedTakes` turns each into a segment of its track (a new
// track when the session no longer has it) with every sample its header counts. Chunks
// still locked by a live recorder (this process or another) are left alone.
//
// Where the chunks go is a KRTakePlace, which the transport makes for the session it
// plays and hands to the graph it builds; its recorders hand it to each chunk. A graph
// without one records into the private temporary folder, unjournaled.
//
// Threads: a place is made on the main thread; the record layout is written by the
// recorder (render thread: location and allowance) and read by recovery (any thread
// but the render thread).

#include "AudioTypes.h"
#include "Error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class KRSoundSession;

// The journal file's bytes, mapped and written in place.
struct KRTakeJournalRecord {
    static constexpr char kMagic[8] = { 'K', 'R', 'T', 'A', 'K', 'E', '1', '\0' };
    static constexpr size_t kFileSize = 4096;

    char magic[8] = {};
    uint32_t version = 1;
    uint32_t channels = 0;
    double sampleRate = 0;
    uint32_t formatFlags = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t bytesPerSample = 0; // per channel file
    int32_t trackType = 0;
    char trackName[128] = {};
    // Written by the render thread when the chunk is begun; `begun` last.
    double location = 0;
    double latencyAllowance = 0;
    uint32_t begun = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(KRTakeJournalRecord) <= KRTakeJournalRecord::kFileSize);

// Who a chunk records for.
struct KRTakeOwner {
    std::string_view trackName;
    int32_t trackType = 0;
};

class KRTakeJournal {
public:
    static constexpr const char* kFolderName = ".recording";
    static constexpr const char* kJournalExtension = ".take";

    static std::filesystem::path folderOfSession(const std::filesystem::path& sessionFolder)
    {
        return sessionFolder / kFolderName;
    }
};

// While this process keeps a chunk in a session's folder of takes in progress; the
// folder goes with the last hold when nothing is left in it.
class KRTakeFolderHold;

// Where one session's recordings put their chunks, and the latency allowance journaled
// with each. Shared by the transport that made it and the recorders of its graph.
//
// The folder of takes in progress exists only while it holds something: a chunk's hold
// makes it (0700), the last hold removes it when empty, and so do a save and an open of
// the session when this process holds none. A session folder never keeps an empty one.
class KRTakePlace {
public:
    // Main thread: the place of the session's folder of takes in progress, not made yet;
    // null for an empty folder.
    static std::shared_ptr<KRTakePlace> inSession(const std::filesystem::path& sessionFolder);

    const std::filesystem::path& folder() const { return m_folder; }
    // Any thread but the render thread: the folder, made when missing, kept while the
    // hold lives. Null (logged) when it cannot be made.
    std::shared_ptr<const KRTakeFolderHold> holdFolder() const;
    // Any thread: removes the session's folder of takes in progress when it is empty and
    // this process holds it for no chunk.
    static void removeFolderIfUnused(const std::filesystem::path& sessionFolder);
    // Any thread: the allowance a recovered take is placed early by, journaled when a
    // chunk is begun.
    void setLatencyAllowance(double seconds);
    // Any thread, the render thread included (an atomic load).
    double latencyAllowance() const noexcept { return m_allowance.load(std::memory_order_relaxed); }

private:
    explicit KRTakePlace(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }

    const std::filesystem::path m_folder;
    std::atomic<double> m_allowance { 0.0 };
};

struct KRTakeRecovery {
    size_t takesRecovered = 0;
    size_t tracksAdded = 0;
    std::vector<Error> errors;
};

// Recovers into `session` (whose folder must be set) the takes of recordings that never
// stopped: each left chunk becomes a segment of its track, its files moved into the
// session folder under new names, and the session is saved. When the save fails the
// files go back where they were (the next open tries again) and the error is reported.
// Chunks that were never begun or hold nothing are removed. Opening a session runs
// this; the application also runs it for the session it reopens at launch.
KRTakeRecovery KRRecoverInterruptedTakes(
    KRSoundSession& session, const std::function<bool(KRSoundSession&, Error*)>& save);
