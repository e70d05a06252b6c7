/*
 * Creates an audio file from a four-character type code. It uses WaveFileWriter for WAVE or MP3
 * types with channel and bit combinations that writer handles, and otherwise an FFmpeg muxer and
 * encoder chosen from the type and bit depth. A writer holds only one of the two back ends, and
 * each method checks m_wave first. The pre-encoded path (encodedFrameBytes, encode and
 * appendEncoded) works only with the wave back end. The FFmpeg path takes float samples and
 * refuses appends after finish.
 */
#include "AudioFileWriter.h"

#include "Localization.h"
#include "MediaFileOutput.h"
#include "WaveFileWriter.h"

#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

struct FileEncoding {
    const char* muxer;
    AudioEncoding audio;
};

// Spells the type code high byte first, with '?' for any byte that is not printable ASCII; the
// result is used in the error text.
std::string typeName(uint32_t type)
{
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((type >> shift) & 0xFF);
        name += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return name;
}

// What this system's sessions hold: 8-bit, 16-bit, 24-bit integers or 32-bit float.
std::optional<FileEncoding> pcm(
    const char* muxer, int32_t bits, AVCodecID u8, AVCodecID s16, AVCodecID s24, AVCodecID f32)
{
    // 24-bit audio travels in 32-bit samples with 24 as the bits field; any depth other than 8,
    // 16, 24 or 32 gives no encoding.
    switch (bits) {
    case 8:
        return FileEncoding { muxer, { u8, AV_SAMPLE_FMT_U8 } };
    case 16:
        return FileEncoding { muxer, { s16, AV_SAMPLE_FMT_S16 } };
    case 24:
        return FileEncoding { muxer, { s24, AV_SAMPLE_FMT_S32, 24 } };
    case 32:
        return FileEncoding { muxer, { f32, AV_SAMPLE_FMT_FLT } };
    }
    return std::nullopt;
}

std::optional<FileEncoding> encodingFor(uint32_t type, int32_t bits, uint32_t channels)
{
    const bool knownBits = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    // The AAC bit rate grows with the channel count: stereo gives 128000.
    const AudioEncoding aac { AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0, 64000 * int64_t(channels) };
    const AudioEncoding amr { AV_CODEC_ID_AMR_NB, AV_SAMPLE_FMT_S16, 0, 12200 };
    switch (type) {
    case kAudioFileWAVEType:
    case kAudioFileMP3Type: // the MP3 encoder reads the WAVE file written first
        return pcm(
            "wav", bits, AV_CODEC_ID_PCM_U8, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_F32LE);
    case kAudioFileAIFFType:
        // The aiff muxer writes float samples as AIFF-C with the 'fl32' compression type.
        return pcm(
            "aiff", bits, AV_CODEC_ID_PCM_S8, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_F32BE);
    case kAudioFileAIFCType:
        return FileEncoding { "aiff", { AV_CODEC_ID_ADPCM_IMA_QT, AV_SAMPLE_FMT_S16P } };
    case kAudioFileCAFType:
        // FFmpeg's Apple Lossless encoder writes 16 or 24 bits.
        if (!knownBits)
            return std::nullopt;
        return bits <= 16 ? FileEncoding { "caf", { AV_CODEC_ID_ALAC, AV_SAMPLE_FMT_S16P } }
                          : FileEncoding { "caf", { AV_CODEC_ID_ALAC, AV_SAMPLE_FMT_S32P, 24 } };
    case kAudioFileM4AType:
        return FileEncoding { "ipod", aac };
    case kAudioFileMPEG4Type:
        return FileEncoding { "mp4", aac };
    case kAudioFile3GP2Type:
        return FileEncoding { "3g2", amr };
    case kAudioFile3GPType:
        return FileEncoding { "3gp", amr };
    case kAudioFileAMRType:
        return FileEncoding { "amr", amr };
    }
    return std::nullopt;
}

} // namespace

AudioFileWriter::AudioFileWriter() = default;
AudioFileWriter::~AudioFileWriter() = default;

std::unique_ptr<AudioFileWriter> AudioFileWriter::create(
    const fs::path& url, uint32_t fileType, uint32_t sampleRate, uint32_t channels, int32_t bitsPerSample, Error* error)
{
    // Channel and rate bounds are checked before either back end is touched; the channel count is
    // capped by AudioBufferList::kMaxBuffers.
    if (channels < 1 || channels > AudioBufferList::kMaxBuffers || sampleRate < 1 || sampleRate > 768000)
        return fail(error,
                   ffmpegError(AVERROR(EINVAL),
                       "can't write " + std::to_string(channels) + " channels at " + std::to_string(sampleRate)
                           + " Hz")),
               nullptr;
    // If WaveFileWriter cannot handle the combination, WAVE and MP3 fall through to FFmpeg, which
    // maps both types to the wav muxer.
    if ((fileType == kAudioFileWAVEType || fileType == kAudioFileMP3Type)
        && WaveFileWriter::writes(channels, bitsPerSample)) {
        // Without FFmpeg, which a render would otherwise load only for this.
        std::unique_ptr<AudioFileWriter> writer(new AudioFileWriter);
        writer->m_wave = WaveFileWriter::create(url, sampleRate, channels, bitsPerSample, error);
        // WaveFileWriter::create has filled in the error when it answers null.
        return writer->m_wave ? std::move(writer) : nullptr;
    }
    const std::optional<FileEncoding> encoding = encodingFor(fileType, bitsPerSample, channels);
    // Both an unknown type or bit depth and an encoder missing from FFmpeg lead to the
    // unsupported-type error.
    const AVCodec* codec = encoding ? avcodec_find_encoder(encoding->audio.codec) : nullptr;
    if (!codec)
        return fail(error,
                   Error::cocoa(kAudioFileWriterUnsupportedType,
                       localized("Unsupported file type") + " '" + typeName(fileType) + "' ("
                           + std::to_string(bitsPerSample) + " bits)")),
               nullptr;

    std::unique_ptr<AudioFileWriter> writer(new AudioFileWriter);
    writer->m_output = std::make_unique<MediaFileOutput>();
    writer->m_audio = std::make_unique<AudioStreamEncoder>();
    // The steps run in order (create the container, open the stream's encoder, then open the
    // output) and stop at the first failure, which abandons the output.
    if (!writer->m_output->create(url, encoding->muxer, error)
        || !writer->m_audio->open(*writer->m_output, codec, encoding->audio, sampleRate, channels, error)
        || !writer->m_output->open(error)) {
        writer->m_output->abandon();
        return nullptr;
    }
    return writer;
}

bool AudioFileWriter::append(const float* const* samples, uint32_t frames, Error* error)
{
    if (m_wave)
        return m_wave->append(samples, frames, error);
    // m_finished is set only on the FFmpeg path; the wave writer tracks its own finish.
    if (m_finished)
        return fail(error, ffmpegError(AVERROR(EINVAL), "the file is finished"));
    return m_audio->append(samples, int(frames), error);
}

// 0 means there is no pre-encoded path for this file.
size_t AudioFileWriter::encodedFrameBytes() const { return m_wave ? m_wave->frameBytes() : 0; }

void AudioFileWriter::encode(const float* const* samples, size_t frames, uint8_t* out) const
{
    if (m_wave)
        m_wave->encode(samples, frames, out);
}

bool AudioFileWriter::appendEncoded(const uint8_t* bytes, size_t frames, Error* error)
{
    if (!m_wave)
        return fail(error, ffmpegError(AVERROR(EINVAL), "this file takes float samples only"));
    return m_wave->appendEncoded(bytes, frames, error);
}

bool AudioFileWriter::finish(Error* error)
{
    if (m_wave)
        return m_wave->finish(error);
    if (m_finished)
        return fail(error, ffmpegError(AVERROR(EINVAL), "the file is finished"));
    // The flag is set before finishing, so a second call fails even if the first one failed.
    m_finished = true;
    return m_audio->finish(error) && m_output->close(error);
}
