#include "AudioFileWriter.h"
#include "ExportTestSupport.h"
#include "VNSampleRule.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cmath>

namespace fs = std::filesystem;
using namespace ExportTest;

namespace {

// Channel 0: a 440 Hz sine at half scale; channel 1: a level of -0.25, so that a
// swapped or dropped channel shows.
float signal(uint32_t channel, uint64_t frame, uint32_t rate)
{
    if (channel == 0)
        return 0.5f * float(std::sin(2 * M_PI * 440.0 * double(frame) / rate));
    return -0.25f;
}

// Writes `frames` frames of the signal in blocks of 1000 (no encoder's frame size).
bool writeSignal(AudioFileWriter& writer, uint32_t channels, uint32_t rate, uint64_t frames, Error* error)
{
    std::vector<std::vector<float>> planes(channels, std::vector<float>(1000));
    std::vector<const float*> pointers;
    for (auto& plane : planes)
        pointers.push_back(plane.data());
    for (uint64_t at = 0; at < frames; at += 1000) {
        const uint32_t n = uint32_t(std::min<uint64_t>(1000, frames - at));
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < n; ++i)
                planes[c][i] = signal(c, at + i, rate);
        if (!writer.append(pointers.data(), n, error))
            return false;
    }
    return true;
}

std::string tail(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    return from + count <= bytes.size() ? std::string(bytes.begin() + long(from), bytes.begin() + long(from + count))
                                        : std::string();
}

} // namespace

TEST(AudioFileWriter, WritesEveryFileTypeInItsCodecAndSampleFormatWithTheSamples)
{
    struct Case {
        uint32_t type;
        int32_t bits;
        std::string codec, sampleFormat, bitsPerSample;
        double tolerance; // of each sample read back; < 0: only levels (lossy)
    };
    const Case cases[] = {
        { kAudioFileWAVEType, 8, "pcm_u8", "u8", "8", 1.0 / 128 },
        { kAudioFileWAVEType, 16, "pcm_s16le", "s16", "16", 1.0 / 32768 },
        { kAudioFileWAVEType, 24, "pcm_s24le", "s32", "24", 1.0 / 8388608 },
        { kAudioFileWAVEType, 32, "pcm_f32le", "flt", "32", 0 },
        { kAudioFileMP3Type, 16, "pcm_s16le", "s16", "16", 1.0 / 32768 },
        { kAudioFileAIFFType, 8, "pcm_s8", "u8", "8", 1.0 / 128 },
        { kAudioFileAIFFType, 16, "pcm_s16be", "s16", "16", 1.0 / 32768 },
        { kAudioFileAIFFType, 24, "pcm_s24be", "s32", "24", 1.0 / 8388608 },
        { kAudioFileAIFFType, 32, "pcm_f32be", "flt", "32", 0 },
        { kAudioFileAIFCType, 16, "adpcm_ima_qt", "s16p", "4", -1 },
        { kAudioFileCAFType, 16, "alac", "s16p", "16", 1.0 / 32768 },
        { kAudioFileCAFType, 24, "alac", "s32p", "24", 1.0 / 8388608 },
        { kAudioFileCAFType, 32, "alac", "s32p", "24", 1.0 / 8388608 },
        { kAudioFileM4AType, 16, "aac", "fltp", "0", -1 },
        { kAudioFileMPEG4Type, 24, "aac", "fltp", "0", -1 },
    };
    for (const Case& c : cases) {
        for (uint32_t channels : { 1u, 2u }) {
            for (uint32_t rate : { 22050u, 44100u }) {
                SCOPED_TRACE(c.codec + " " + std::to_string(c.bits) + " bits, " + std::to_string(channels) + " ch, "
                    + std::to_string(rate) + " Hz");
                const fs::path url = TestSupport::home() / "out";
                Error error;
                auto writer = AudioFileWriter::create(url, c.type, rate, channels, c.bits, &error);
                ASSERT_TRUE(writer) << error.description;
                ASSERT_TRUE(writeSignal(*writer, channels, rate, rate, &error)) << error.description;
                ASSERT_TRUE(writer->finish(&error)) << error.description;
                writer.reset();

                auto stream = probe(url,
                    "stream=codec_name,sample_fmt,sample_rate,channels,bits_per_sample,"
                    "bits_per_raw_sample");
                EXPECT_EQ(stream["codec_name"], c.codec);
                EXPECT_EQ(stream["sample_fmt"], c.sampleFormat);
                EXPECT_EQ(stream["sample_rate"], std::to_string(rate));
                EXPECT_EQ(stream["channels"], std::to_string(channels));
                const std::string bits = stream["bits_per_raw_sample"] != "N/A" && stream["bits_per_raw_sample"] != "0"
                    ? stream["bits_per_raw_sample"]
                    : stream["bits_per_sample"];
                EXPECT_EQ(bits, c.bitsPerSample);

                const std::vector<float> samples = decodeSamples(url);
                if (c.tolerance >= 0) {
                    ASSERT_EQ(samples.size(), size_t(rate) * channels);
                    double worst = 0;
                    for (uint32_t f = 0; f < rate; ++f)
                        for (uint32_t ch = 0; ch < channels; ++ch)
                            worst = std::max(worst, std::abs(double(samples[f * channels + ch]) - signal(ch, f, rate)));
                    EXPECT_LE(worst, c.tolerance);
                } else {
                    // Lossy: about the length, and each channel at its level.
                    EXPECT_NEAR(double(samples.size()) / channels, rate, rate * 0.05);
                    for (uint32_t ch = 0; ch < channels; ++ch) {
                        double sum = 0;
                        size_t n = 0;
                        for (size_t f = rate / 4; f < size_t(rate) * 3 / 4 && f * channels + ch < samples.size();
                             ++f, ++n)
                            sum += double(samples[f * channels + ch]) * samples[f * channels + ch];
                        EXPECT_NEAR(std::sqrt(sum / double(n)), ch == 0 ? 0.5 / std::sqrt(2.0) : 0.25, 0.03);
                    }
                }
            }
        }
    }
}

// Whatever a render hands it is a mix, and a file holds it bounded, in every type and
// sample format: NaN is written as silence; the infinities and numbers beyond +120 dBFS
// (1e30, or the next float past the bound) clip, at the bound itself in float PCM and at
// full scale in the rest, whose encoders would otherwise refuse them (AAC's) or wrap
// them. Numbers within the bound stay as they are in float PCM, bit for bit; the samples
// within full scale are untouched.
TEST(AudioFileWriter, EveryFileHoldsTheMixBoundedAndNoNaN)
{
    struct Case {
        uint32_t type;
        int32_t bits;
        bool floats; // float PCM: samples as they come, within the bound
        bool lossless; // AIFC's IMA ADPCM, AAC and AMR are not
    };
    std::vector<Case> cases = { { kAudioFileWAVEType, 8, false, true }, { kAudioFileWAVEType, 16, false, true },
        { kAudioFileWAVEType, 24, false, true }, { kAudioFileWAVEType, 32, true, true },
        { kAudioFileAIFFType, 16, false, true }, { kAudioFileAIFFType, 24, false, true },
        { kAudioFileAIFFType, 32, true, true }, { kAudioFileAIFCType, 16, false, false },
        { kAudioFileCAFType, 16, false, true }, { kAudioFileCAFType, 32, false, true },
        { kAudioFileM4AType, 16, false, false }, { kAudioFileM4AType, 32, false, false },
        { kAudioFileMPEG4Type, 32, false, false } };
    if (avcodec_find_encoder(AV_CODEC_ID_AMR_NB))
        cases.push_back({ kAudioFileAMRType, 16, false, false });
    constexpr uint32_t kRate = 8000;
    const float bound = VNSampleRule::kLoudestSample;
    // Runs of 500 frames: a tone, three of NaN, +inf, -inf, 1e30, -1e30, just beyond the
    // bound, the bound, minus half of it, the tone again; the sign each loud run clips to.
    constexpr uint64_t kRun = 500, kFirstNaN = 1, kEndNaN = 4, kFirstLoud = 4, kEndLoud = 11, kRuns = 12;
    const float signs[kRuns] = { 0, 0, 0, 0, 1, -1, 1, -1, 1, 1, -1, 0 };
    auto sample = [bound](uint64_t frame) {
        const float tone = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(frame) / kRate));
        const float nan = std::nanf("");
        const float runs[kRuns] = { tone, nan, nan, nan, HUGE_VALF, -HUGE_VALF, 1e30f, -1e30f,
            std::nextafter(bound, HUGE_VALF), bound, -bound / 2, tone };
        return runs[std::min<uint64_t>(frame / kRun, kRuns - 1)];
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type << std::dec << ", " << c.bits << " bits");
        const fs::path url = TestSupport::home() / "loud";
        Error error;
        auto writer = AudioFileWriter::create(url, c.type, kRate, 2, c.bits, &error);
        ASSERT_TRUE(writer) << error.description;
        std::vector<float> plane(kRun * kRuns);
        for (uint64_t f = 0; f < plane.size(); ++f)
            plane[f] = sample(f);
        const float* planes[2] = { plane.data(), plane.data() };
        ASSERT_TRUE(writer->append(planes, uint32_t(plane.size()), &error)) << error.description;
        ASSERT_TRUE(writer->finish(&error)) << error.description;
        writer.reset();

        const std::vector<float> samples = decodeSamples(url);
        ASSERT_GE(samples.size(), 2 * (plane.size() - kRun));
        const SampleCensus found = census(samples);
        EXPECT_EQ(found.notNumbers, 0u);
        if (c.floats) {
            EXPECT_EQ(found.peak, bound);
            for (uint64_t f = kFirstLoud * kRun; f < kEndLoud * kRun; ++f) {
                const float expected = f < (kEndLoud - 1) * kRun ? signs[f / kRun] * bound : plane[f];
                ASSERT_EQ(samples[2 * f], expected) << f;
            }
        } else {
            EXPECT_LE(found.peak, c.lossless ? 1.0f : 1.5f);
        }
        if (c.lossless) {
            for (uint64_t f = kFirstNaN * kRun; f < kEndNaN * kRun; ++f)
                ASSERT_EQ(samples[2 * f], 0.0f) << f;
            if (!c.floats) {
                for (uint64_t f = kFirstLoud * kRun; f < kEndLoud * kRun; ++f)
                    ASSERT_GE(samples[2 * f] * signs[f / kRun], 0.99f) << "full scale, not silence, at " << f;
            }
        } else {
            // A lossy codec smears the edges of a run (and may shift it a little); the
            // middle of the NaN runs is silent all the same, and of each loud run near
            // full scale of its sign.
            constexpr uint64_t kMargin = 400, kLoudMargin = 150;
            double quiet = 0;
            for (uint64_t f = kFirstNaN * kRun + kMargin; f < kEndNaN * kRun - kMargin; ++f)
                quiet += double(samples[2 * f]) * samples[2 * f];
            EXPECT_LT(quiet / double((kEndNaN - kFirstNaN) * kRun - 2 * kMargin), 1e-4);
            for (uint64_t run = kFirstLoud; run < kEndLoud; ++run) {
                double level = 0;
                for (uint64_t f = run * kRun + kLoudMargin; f < (run + 1) * kRun - kLoudMargin; ++f)
                    level += double(samples[2 * f]) * signs[run];
                EXPECT_GT(level / double(kRun - 2 * kLoudMargin), 0.5) << "run " << run;
            }
        }
    }
}

TEST(AudioFileWriter, WritesFloatAIFFAsAIFCWithFl32AndM4AWithItsBrand)
{
    const fs::path aiff = TestSupport::home() / "float.aif";
    Error error;
    auto writer = AudioFileWriter::create(aiff, kAudioFileAIFFType, 44100, 2, 32, &error);
    ASSERT_TRUE(writer && writeSignal(*writer, 2, 44100, 100, &error) && writer->finish(&error)) << error.description;
    const std::vector<uint8_t> bytes = fileBytes(aiff);
    EXPECT_EQ(tail(bytes, 0, 4), "FORM");
    EXPECT_EQ(tail(bytes, 8, 4), "AIFC");
    const std::string all(bytes.begin(), bytes.end());
    EXPECT_NE(all.find("fl32"), std::string::npos);

    const fs::path m4a = TestSupport::home() / "song.m4a";
    writer = AudioFileWriter::create(m4a, kAudioFileM4AType, 44100, 2, 16, &error);
    ASSERT_TRUE(writer && writeSignal(*writer, 2, 44100, 4410, &error) && writer->finish(&error)) << error.description;
    EXPECT_EQ(probe(m4a, "format_tags=major_brand", "")["TAG:major_brand"], "M4A ");
}

TEST(AudioFileWriter, RefusesTypesWithoutAnEncoderAndLeavesNoFile)
{
    struct Case {
        uint32_t type;
        int32_t bits;
    };
    std::vector<Case> cases = { { fourCharCode("xxxx"), 16 }, { kAudioFileWAVEType, 12 } };
    // AMR needs an encoder that Debian's FFmpeg does not ship.
    if (!avcodec_find_encoder(AV_CODEC_ID_AMR_NB))
        for (uint32_t type : { kAudioFile3GP2Type, kAudioFile3GPType, kAudioFileAMRType })
            cases.push_back({ type, 16 });
    for (const Case& c : cases) {
        const fs::path url = TestSupport::home() / "out";
        Error error;
        EXPECT_FALSE(AudioFileWriter::create(url, c.type, 44100, 2, c.bits, &error));
        EXPECT_EQ(error.domain, kCocoaErrorDomain);
        EXPECT_EQ(error.code, kAudioFileWriterUnsupportedType);
        EXPECT_NE(error.description.find("Unsupported file type"), std::string::npos) << error.description;
        EXPECT_FALSE(fs::exists(url));
    }
    // A folder that does not exist: a system error, no file.
    Error error;
    EXPECT_FALSE(
        AudioFileWriter::create(TestSupport::home() / "none" / "out.wav", kAudioFileWAVEType, 44100, 2, 16, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENOENT);
}

// A WAVE file is written without FFmpeg, yet it is the file FFmpeg writes of the same
// samples, byte for byte: each sample format, one and two channels, a rate that takes
// the extensible header, and samples that round on ties, clip, or sit at full scale.
TEST(AudioFileWriter, WritesTheWaveFileFFmpegWrites)
{
    std::vector<float> samples;
    for (int i = 0; i < 3000; ++i)
        samples.push_back(0.9f * float(std::sin(double(i) * 0.01)) * float(i % 7) / 6.0f);
    for (float edge : { 1.0f, -1.0f, 1.5f, -1.5f, 0.5f / 32768, 1.5f / 32768, -0.5f / 32768, 1.0f / 256, 0.0f })
        samples.push_back(edge);
    const struct {
        int32_t bits;
        const char* codec;
    } formats[] = { { 8, "pcm_u8" }, { 16, "pcm_s16le" }, { 24, "pcm_s24le" }, { 32, "pcm_f32le" } };
    for (const auto& format : formats) {
        for (uint32_t channels : { 1u, 2u }) {
            for (uint32_t rate : { 44100u, 96000u }) {
                SCOPED_TRACE(std::string(format.codec) + ", " + std::to_string(channels) + " ch, "
                    + std::to_string(rate) + " Hz");
                const size_t frames = samples.size() / channels;
                const fs::path raw = TestSupport::home() / "samples.f32";
                {
                    std::FILE* file = std::fopen(raw.c_str(), "wb");
                    ASSERT_TRUE(file);
                    std::fwrite(samples.data(), sizeof(float), frames * channels, file);
                    std::fclose(file);
                }
                const fs::path theirs = TestSupport::home() / "ffmpeg.wav";
                std::string output;
                ASSERT_EQ(TestSupport::run("ffmpeg -v error -y -f f32le -ar " + std::to_string(rate) + " -ac "
                                  + std::to_string(channels) + " -i " + quoted(raw) + " -c:a " + format.codec + " "
                                  + quoted(theirs) + " 2>&1",
                              &output),
                    0)
                    << output;

                // Ours, from planes, in blocks of 1000 frames.
                std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
                for (size_t f = 0; f < frames; ++f)
                    for (uint32_t c = 0; c < channels; ++c)
                        planes[c][f] = samples[f * channels + c];
                const fs::path ours = TestSupport::home() / "ours.wav";
                Error error;
                auto writer = AudioFileWriter::create(ours, kAudioFileWAVEType, rate, channels, format.bits, &error);
                ASSERT_TRUE(writer) << error.description;
                for (size_t at = 0; at < frames; at += 1000) {
                    const float* block[2] = { planes[0].data() + at, planes[channels - 1].data() + at };
                    ASSERT_TRUE(writer->append(block, uint32_t(std::min<size_t>(1000, frames - at)), &error))
                        << error.description;
                }
                ASSERT_TRUE(writer->finish(&error)) << error.description;
                EXPECT_TRUE(fileBytes(ours) == fileBytes(theirs));

                // The same, converted apart from the writing (as a render on several
                // threads converts its blocks), in blocks of another length.
                const fs::path encoded = TestSupport::home() / "encoded.wav";
                writer = AudioFileWriter::create(encoded, kAudioFileWAVEType, rate, channels, format.bits, &error);
                ASSERT_TRUE(writer) << error.description;
                ASSERT_EQ(writer->encodedFrameBytes(), channels * uint32_t(format.bits) / 8);
                std::vector<uint8_t> bytes(777 * writer->encodedFrameBytes());
                for (size_t at = 0; at < frames; at += 777) {
                    const float* block[2] = { planes[0].data() + at, planes[channels - 1].data() + at };
                    const size_t count = std::min<size_t>(777, frames - at);
                    writer->encode(block, count, bytes.data());
                    ASSERT_TRUE(writer->appendEncoded(bytes.data(), count, &error)) << error.description;
                }
                ASSERT_TRUE(writer->finish(&error)) << error.description;
                EXPECT_TRUE(fileBytes(encoded) == fileBytes(theirs));
            }
        }
    }
}
