#pragma once

// One recording session in memory: ordered tracks and buses, descriptive texts, audio
// settings (rate, sample format), musical settings and the folder it is stored in.
//
// Main thread only; the session takes no locks. The render thread does not walk it:
// graphs resolve their routes when they are built and read tracks through their
// published snapshots. Its only I/O is parking the files of a removed track in the undo
// folder and bringing them back. Each removed track remembers its own parked files, so
// any order of undo and redo of removals restores the right ones.

#include "DateCalendar.h"
#include "KRSoundBus.h"
#include "KRSoundTrack.h"
#include "KRStoredValues.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct KRTimeSignature {
    int32_t beats = 4; // beats per bar
    int32_t duration = 4; // note value of one beat (4: a quarter note)
    bool operator==(const KRTimeSignature&) const = default;
};

// The tempo range, in beats per minute, that every control and the model accept; a
// tempo outside it is clamped to it.
inline constexpr double kKRMinimumTempo = KRStoredValues::kTempo.low;
inline constexpr double kKRMaximumTempo = KRStoredValues::kTempo.high;

class KRSoundSession {
public:
    // The longest timeline a session holds: every segment lies within a day of 0, the
    // most that automation times (single precision) still place to the millisecond.
    // Opening checks it, and a render never runs longer (plus its tail).
    static constexpr double kMaxTimelineSeconds = KRStoredValues::kTimelineSeconds;

    // Tempo 120, 48000 Hz, format 24, 4/4, created now, a new UUID string.
    KRSoundSession();
    // uuid taken when not empty.
    KRSoundSession(uint32_t sampleRate, int32_t sampleFormat, const std::string& uuid);

    const std::optional<std::string>& title() const { return m_title; } // none while untitled
    void setTitle(std::optional<std::string> title) { m_title = std::move(title); }
    const std::optional<std::string>& author() const { return m_author; }
    void setAuthor(std::optional<std::string> author) { m_author = std::move(author); }
    const std::optional<std::string>& genre() const { return m_genre; }
    void setGenre(std::optional<std::string> genre) { m_genre = std::move(genre); }

    // Rate and format are the session's from its making (the session manager makes
    // sessions of the rates and formats a session file holds only).
    uint32_t sampleRate() const { return m_sampleRate; }
    void setSampleRate(uint32_t rate) { m_sampleRate = rate; }
    // Bits per sample: 8, 16, 24 (8.24 fixed point in 32 bits) or 32 (float).
    int32_t sampleFormat() const { return m_sampleFormat; }
    void setSampleFormat(int32_t format) { m_sampleFormat = format; }
    // The settings below are held to the limits a session file stores them within
    // (KRStoredValues): a number beyond is brought to the nearest within; a time
    // signature a file cannot hold leaves the setting as it was (and answers false), as
    // does a tempo that is none (KRStoredValues::storedTempo).
    double tempo() const { return m_tempo; }
    bool setTempo(double tempo);
    uint32_t quantization() const { return m_quantization; } // 1/n note grid, 0 off
    void setQuantization(uint32_t quantization);
    KRTimeSignature timeSignature() const { return m_timeSignature; }
    bool setTimeSignature(KRTimeSignature signature);
    DateCalendar::Date creationDate() const { return m_creationDate; }
    void setCreationDate(DateCalendar::Date date) { m_creationDate = date; }
    const std::string& uuid() const { return m_uuid; }
    void setUuid(std::string uuid) { m_uuid = std::move(uuid); }
    const std::filesystem::path& url() const { return m_url; }
    void setUrl(std::filesystem::path url) { m_url = std::move(url); }

    const std::vector<std::shared_ptr<KRSoundTrack>>& tracks() const { return m_tracks; }
    const std::vector<std::shared_ptr<KRSoundBus>>& buses() const { return m_buses; }
    const std::shared_ptr<KRSoundTrack>& selectedTrack() const { return m_selectedTrack; }
    void setSelectedTrack(std::shared_ptr<KRSoundTrack> track) { m_selectedTrack = std::move(track); }
    // The files the latest removal parked (each track keeps its own list too).
    const std::vector<std::filesystem::path>& arrUndoFilesPath() const { return m_arrUndoFilesPath; }

    // The undo manager the edits of its tracks register on (the model's, from when the
    // model makes the session current); handed to the tracks it holds and to every track
    // it is given later. Main thread.
    void setUndoManager(const std::shared_ptr<UndoManager>& manager);
    // The centre its tracks post on (the model's, from when the model makes the session
    // current), handed on as the undo manager is. Main thread.
    void setNotificationCenter(NotificationCenter* center);

    // False, nothing changed, when that very track is already in the session, or the
    // session holds as many tracks as a session file does (KRStoredValues::kMaxTracks).
    bool addTrack(std::shared_ptr<KRSoundTrack> track);
    // Inserts (index clamped to the count) and brings back the files its removal parked;
    // refused as addTrack is.
    bool inserTrack(std::shared_ptr<KRSoundTrack> track, size_t index);
    // Removes the track and parks in the undo folder its files no other track uses.
    void removeTrack(const std::shared_ptr<KRSoundTrack>& track);
    void reorderTrackWithIndex(size_t oldIndex, size_t newIndex);
    // Index of the track, 0 when it is not in the session.
    size_t getIndexOfTrack(const std::shared_ptr<KRSoundTrack>& track) const;

    bool addBus(std::shared_ptr<KRSoundBus> bus);
    // A new bus named "bus<n+1>-<n+2>" after the largest number n in the buses' names.
    std::shared_ptr<KRSoundBus> createBusWithTitle(const std::string& title);
    void removeBus(const std::shared_ptr<KRSoundBus>& bus);

    // A digest of what a save writes: the texts and settings, the buses' and tracks'
    // mixer settings and routing, and the counts of their segment and automation changes
    // (so an undo back to the saved state still reads as a change). Effect settings,
    // which live with their units, are not part of it.
    uint64_t contentSignature() const;
    // The digest of the session as last written or read; the writer sets it, from the
    // thread that writes.
    uint64_t savedSignature() const { return m_savedSignature.load(std::memory_order_acquire); }
    void setSavedSignature(uint64_t signature) { m_savedSignature.store(signature, std::memory_order_release); }
    bool hasUnsavedChanges() const { return contentSignature() != savedSignature(); }

    // Whether a track holds a segment or a bus or track an automation mark: what a
    // recording, an import or an edit leaves, however the session was opened.
    bool holdsRecordedContent() const;
    // What the session held when it was started afresh (untitled, with its default
    // track), as KRSessionManager::editFingerprint digests it; none for a session that
    // was not started so. Main thread.
    const std::optional<uint64_t>& startFingerprint() const { return m_startFingerprint; }
    void setStartFingerprint(std::optional<uint64_t> fingerprint) { m_startFingerprint = fingerprint; }

private:
    bool takesTrack(const std::shared_ptr<KRSoundTrack>& track) const;

    std::optional<std::string> m_title;
    std::optional<std::string> m_author;
    std::optional<std::string> m_genre;
    uint32_t m_sampleRate = 48000;
    int32_t m_sampleFormat = 24;
    double m_tempo = 120.0;
    uint32_t m_quantization = 0;
    KRTimeSignature m_timeSignature;
    DateCalendar::Date m_creationDate;
    std::string m_uuid;
    std::filesystem::path m_url;
    std::vector<std::shared_ptr<KRSoundTrack>> m_tracks;
    std::vector<std::shared_ptr<KRSoundBus>> m_buses;
    std::shared_ptr<KRSoundTrack> m_selectedTrack;
    std::vector<std::filesystem::path> m_arrUndoFilesPath;
    std::weak_ptr<UndoManager> m_undoManager;
    NotificationCenter* m_center = nullptr;
    std::atomic<uint64_t> m_savedSignature { 0 };
    std::optional<uint64_t> m_startFingerprint;
};
