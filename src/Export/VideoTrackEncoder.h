#pragma once

// Makes an MPEG-4 video from an audio file and one still picture, for services that
// take videos only: an H.264 track repeating the picture once per second (frame n at
// n seconds, 1.2 Mbit/s) and an AAC track at 192 kbit/s re-encoded from the audio, at
// its rate and with its channels. The picture is converted to the video's pixel format
// once; frames are written interleaved by time; the video ends with the audio.
//
// YUV 4:2:0 needs even sizes: a picture of odd width or height loses its last column
// or row. A file at the destination is replaced. Runs on a thread of its own; setup
// failures reach the completion like any other (VNEncoder).

#include "VNEncoder.h"

#include <cstdint>
#include <memory>
#include <vector>

// A picture in memory: 8-bit B, G, R, A per pixel, rows top to bottom, no padding.
struct StillImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;
};

class VideoTrackEncoder : public VNEncoder, public std::enable_shared_from_this<VideoTrackEncoder> {
public:
    static std::shared_ptr<VideoTrackEncoder> initWithFrameImage(StillImage image);

    const StillImage& frameImage() const { return m_frameImage; }
    void setFrameImage(StillImage image) { m_frameImage = std::move(image); }
    // Video frames written so far (read after the completion).
    int32_t frameIndex() const { return m_frameIndex; }

    void encodeWithProgress(Progress progress, Completion completion) override;

private:
    explicit VideoTrackEncoder(StillImage image)
        : m_frameImage(std::move(image))
    {
    }
    std::optional<Error> encode(const Progress& progress);

    StillImage m_frameImage;
    int32_t m_frameIndex = 0;
};
