#include "WaveFileWriter.h"

#include "VNSampleFormat.h"

extern "C" {
#include <libavformat/version.h> // the muxer's name for itself (a macro, no library)
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlockFrames = 4096; // converted and written at a time

void put16(std::string& out, uint16_t value)
{
    out += char(value & 0xFF);
    out += char(value >> 8);
}

void put32(std::string& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += char((value >> shift) & 0xFF);
}

// To 32 bits, rounded to nearest (even on ties) and clipped as FFmpeg's converter makes
// them, then the top 24: not what a direct rounding to 24 bits gives. A mix leaving
// float is bounded first (NaN is silence), as every conversion from float bounds it.
inline int32_t toInt24(float x)
{
    const double scaled = std::clamp(double(VNSampleRule::bounded(x) * 2147483648.0f), -2147483648.0, 2147483647.0);
    return int32_t(std::llrint(scaled)) >> 8;
}

bool refuseFinished(Error* error)
{
    if (error)
        *error = Error::posix(EINVAL, "the file is finished");
    return false;
}

Error posixError(int code, const std::string& what) { return Error::posix(code, what + ": " + std::strerror(code)); }

} // namespace

bool WaveFileWriter::writes(uint32_t channels, int32_t bitsPerSample)
{
    return (channels == 1 || channels == 2)
        && (bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32);
}

WaveFileWriter::WaveFileWriter(const fs::path& url, uint32_t channels, int32_t bits)
    : m_file(url)
    , m_channels(channels)
    , m_bits(bits)
{
}

WaveFileWriter::~WaveFileWriter() = default;

std::unique_ptr<WaveFileWriter> WaveFileWriter::create(
    const fs::path& url, uint32_t sampleRate, uint32_t channels, int32_t bitsPerSample, Error* error)
{
    if (!writes(channels, bitsPerSample) || sampleRate < 1) {
        if (error)
            *error = Error::posix(EINVAL, "can't write this WAVE format");
        return nullptr;
    }
    std::unique_ptr<WaveFileWriter> writer(new WaveFileWriter(url, channels, bitsPerSample));
    if (!writer->m_file.create(error))
        return nullptr;

    const bool isFloat = bitsPerSample == 32;
    const uint16_t tag = isFloat ? 3 : 1;
    const uint16_t blockAlign = uint16_t(channels * uint32_t(bitsPerSample) / 8);
    const bool extensible = bitsPerSample > 16 || sampleRate > 48000;
    std::string header = "RIFF";
    put32(header, 0xFFFFFFFF); // filled in at finish
    header += "WAVEfmt ";
    put32(header, extensible ? 40 : 16);
    put16(header, extensible ? 0xFFFE : tag);
    put16(header, uint16_t(channels));
    put32(header, sampleRate);
    put32(header, sampleRate * blockAlign);
    put16(header, blockAlign);
    put16(header, uint16_t(bitsPerSample));
    if (extensible) {
        put16(header, 22);
        put16(header, uint16_t(bitsPerSample)); // all of them valid
        put32(header, channels == 1 ? 0x4 : 0x3); // front centre; front left and right
        put32(header, tag);
        header += std::string_view("\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);
    }
    if (tag != 1) {
        header += "fact";
        put32(header, 4);
        writer->m_factAt = header.size();
        put32(header, 0);
    }
    const std::string_view software(LIBAVFORMAT_IDENT);
    const uint32_t length = uint32_t(software.size() + 1);
    header += "LIST";
    put32(header, 4 + 8 + length + (length & 1));
    header += "INFOISFT";
    put32(header, length);
    header += software;
    header += std::string(1 + (length & 1), '\0');
    header += "data";
    put32(header, 0xFFFFFFFF);
    writer->m_dataStart = header.size();
    if (!writer->write(header.data(), header.size(), error))
        return nullptr;
    writer->m_buffer.resize(kBlockFrames * blockAlign);
    return writer;
}

bool WaveFileWriter::write(const void* bytes, size_t count, Error* error)
{
    if (writeAll(m_file.fd(), std::string_view(static_cast<const char*>(bytes), count)))
        return true;
    if (error)
        *error = posixError(errno, "can't write " + m_file.target().string());
    return false;
}

void WaveFileWriter::encode(const float* const* samples, size_t frames, uint8_t* out) const
{
    const uint32_t bytes = uint32_t(m_bits) / 8;
    if (m_bits == 24) {
        for (size_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < m_channels; ++c) {
                const uint32_t value = uint32_t(toInt24(samples[c][f]));
                uint8_t* sample = out + (f * m_channels + c) * 3;
                sample[0] = uint8_t(value), sample[1] = uint8_t(value >> 8), sample[2] = uint8_t(value >> 16);
            }
        return;
    }
    // Rounded to nearest (even on ties) and clipped, as FFmpeg's converter makes them;
    // floats bounded on the way (VNSampleRule::bounded).
    const VNSampleKind kind = m_bits == 8 ? VNSampleKind::Int8
        : m_bits == 16                    ? VNSampleKind::Int16
                                          : VNSampleKind::Float32;
    for (uint32_t c = 0; c < m_channels; ++c)
        VNSampleFormat::fromFloat(kind, samples[c], out + c * bytes, m_channels, frames);
    if (m_bits == 8) // a WAV file's 8-bit samples are unsigned
        for (size_t i = 0; i < frames * m_channels; ++i)
            out[i] ^= 0x80;
}

bool WaveFileWriter::append(const float* const* samples, uint32_t frames, Error* error)
{
    if (m_finished)
        return refuseFinished(error);
    for (uint64_t done = 0; done < frames;) {
        const size_t count = std::min<uint64_t>(kBlockFrames, frames - done);
        const float* at[2] = { samples[0] + done, m_channels > 1 ? samples[1] + done : nullptr };
        encode(at, count, m_buffer.data());
        if (!appendEncoded(m_buffer.data(), count, error))
            return false;
        done += count;
    }
    return true;
}

bool WaveFileWriter::appendEncoded(const uint8_t* bytes, size_t frames, Error* error)
{
    if (m_finished)
        return refuseFinished(error);
    if (!write(bytes, frames * frameBytes(), error))
        return false;
    m_frames += frames;
    // The disk starts on what is written while the rest is rendered, so the sync that
    // finishes the file waits for the last stretch only, not the whole file.
    constexpr uint64_t kWritebackBytes = uint64_t(4) << 20;
    const uint64_t end = m_dataStart + m_frames * frameBytes();
    if (end - m_flushedTo >= kWritebackBytes) {
        sync_file_range(m_file.fd(), off_t(m_flushedTo), off_t(end - m_flushedTo), SYNC_FILE_RANGE_WRITE);
        m_flushedTo = end;
    }
    return true;
}

bool WaveFileWriter::finish(Error* error)
{
    if (m_finished)
        return refuseFinished(error);
    m_finished = true;
    // Sizes past 4 GB wrap, as the muxer leaves them.
    const uint64_t data = m_frames * frameBytes();
    if ((data & 1) && !write("", 1, error))
        return false;
    auto patch = [&](uint64_t at, uint32_t value) {
        std::string bytes;
        put32(bytes, value);
        if (pwrite(m_file.fd(), bytes.data(), 4, off_t(at)) == 4)
            return true;
        if (error)
            *error = posixError(errno, "can't write " + m_file.target().string());
        return false;
    };
    const uint64_t fileSize = m_dataStart + data + (data & 1);
    if (!patch(4, uint32_t(fileSize - 8)) || !patch(m_dataStart - 4, uint32_t(data))
        || (m_factAt && !patch(m_factAt, uint32_t(m_frames))))
        return false;
    return m_file.commit(error);
}
