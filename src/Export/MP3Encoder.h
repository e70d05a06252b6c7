#pragma once

// Encodes a finished audio file into an MP3 file with ID3 tags (LAME, constant bit
// rate, 192 kbit/s unless set), on a thread of its own.
//
// The file is: one ID3v2 tag at offset 0, the MPEG frames, an ID3v1 tag. A text that
// is not ASCII goes into its ID3v2 frame as UTF-16. A source whose rate MPEG audio does
// not have (88200, 96000 Hz ...) is encoded at 48000 Hz. Sources of more than two
// channels are mixed down to two.
//
// Tags and bit rate are set on the main thread before encodeWithProgress; each setter
// hands its text to LAME at once. Failures reach the completion as errors of domain ""
// and code 0 whose description says what failed.

#include "VNEncoder.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

struct lame_global_struct;

class MP3Encoder : public VNEncoder, public std::enable_shared_from_this<MP3Encoder> {
public:
    // Null when LAME gives no encoder.
    static std::shared_ptr<MP3Encoder> encoder();
    ~MP3Encoder() override;
    MP3Encoder(const MP3Encoder&) = delete;
    MP3Encoder& operator=(const MP3Encoder&) = delete;

    // A text left unset (or set to none) gives no tag field.
    const std::optional<std::string>& title() const { return m_title; }
    void setTitle(std::optional<std::string> title);
    const std::optional<std::string>& artist() const { return m_artist; }
    void setArtist(std::optional<std::string> artist);
    const std::optional<std::string>& album() const { return m_album; }
    void setAlbum(std::optional<std::string> album);
    const std::optional<std::string>& year() const { return m_year; }
    void setYear(std::optional<std::string> year);
    const std::optional<std::string>& comment() const { return m_comment; }
    void setComment(std::optional<std::string> comment);

    // Bits per second; LAME keeps whole kbit/s.
    double bitrate() const;
    void setBitrate(double bitsPerSecond);

    void encodeWithProgress(Progress progress, Completion completion) override;
    // Stops between two chunks of 1024 frames; the completion gets "Cancelled".
    void cancel() override { m_cancelled = true; }

private:
    explicit MP3Encoder(lame_global_struct* context);
    void convertThread();
    // Runs the encode; the error when it failed.
    std::optional<Error> convert();

    lame_global_struct* context;
    std::optional<std::string> m_title;
    std::optional<std::string> m_artist;
    std::optional<std::string> m_album;
    std::optional<std::string> m_year;
    std::optional<std::string> m_comment;
    std::atomic<bool> m_cancelled { false };
    Progress m_monitor;
    Completion m_completion;
};
