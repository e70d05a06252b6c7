/*
 * Checks the audio-file decoder on AAC files that ffmpeg generates in the test home directory. A
 * whole file must decode to exactly its stated length at two output rates, while a file with bytes
 * overwritten in the middle, or one cut short, must report CannotRead.
 */
#include "TestSupport.h"
#include "VNAudioFileDecoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A 2.5 s stereo tone at 44100 Hz in AAC, whose encoder pads the last packet.
fs::path aacTone(const std::string& name, const std::string& flags = "")
{
    const fs::path out = TestSupport::home() / name;
    // The command must exit with 0. The lavfi source makes 440 Hz on the left and 660 Hz on the
    // right at 44100 Hz for 2.5 s. The extra flags go just before the output name.
    EXPECT_EQ(TestSupport::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                               "'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):s=44100:d=2.5' -c:a aac "
                  + flags + " '" + out.string() + "' 2>&1"),
        0);
    return out;
}

// The callback accepts every decoded block and keeps nothing, so only the status, the frame count
// and the message are checked.
VNAudioFileDecoder::Status decode(const fs::path& file, double rate, uint64_t* frames, std::string* message)
{
    return VNAudioFileDecoder::decode(
        file, rate, [](const float* const*, uint32_t, size_t) { return true; }, frames, message);
}

} // namespace

TEST(VNAudioFileDecoder, DecodingEndsAtTheStatedLengthAtAnyRate)
{
    const fs::path tone = aacTone("tone.m4a");
    // 2.5 s × 44100 = 110250 frames and 2.5 s × 48000 = 120000 frames. The encoder's padded last
    // packet must add no frames at either rate.
    for (const auto& [rate, expected] : { std::pair { 44100.0, 110250ull }, std::pair { 48000.0, 120000ull } }) {
        uint64_t frames = 0;
        std::string message;
        EXPECT_EQ(decode(tone, rate, &frames, &message), VNAudioFileDecoder::Status::Decoded) << message;
        EXPECT_EQ(frames, expected) << rate;
    }
}

TEST(VNAudioFileDecoder, DamagedOrCutFilesAreNotDecodedAsWhole)
{
    const fs::path whole = aacTone("whole.m4a", "-movflags +faststart");
    std::ifstream in(whole, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<char> damaged = bytes;
    // A fixed seed makes the damaged bytes the same on every run.
    std::mt19937 random(1);
    // 400 bytes from the middle of the file are overwritten with random bytes.
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 400; ++i)
        damaged[i] = char(random());
    const fs::path damagedFile = TestSupport::home() / "damaged.m4a", cutFile = TestSupport::home() / "cut.m4a";
    std::ofstream(damagedFile, std::ios::binary).write(damaged.data(), std::streamsize(damaged.size()));
    // The cut file keeps the first three quarters of the bytes.
    std::ofstream(cutFile, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() * 3 / 4));
    for (const fs::path& file : { damagedFile, cutFile }) {
        uint64_t frames = 0;
        std::string message;
        EXPECT_EQ(decode(file, 44100, &frames, &message), VNAudioFileDecoder::Status::CannotRead)
            << file.filename() << ": " << frames << " frames, " << message;
    }
}
