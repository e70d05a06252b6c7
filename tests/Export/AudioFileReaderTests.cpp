#include "AudioFileReader.h"

#include "ExportTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;
using namespace ExportTest;

namespace {

// An MP3 of `channels` channels, 0.2 s at 8 kHz.
std::string mp3Bytes(const std::string& name, int channels)
{
    const fs::path path = TestSupport::home() / name;
    std::string output;
    EXPECT_EQ(
        TestSupport::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.2 -ac "
                + std::to_string(channels) + " -c:a libmp3lame -b:a 32k -id3v2_version 0 -write_xing 0 " + quoted(path),
            &output),
        0)
        << output;
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Reads the whole file as the MP3 encoder does; the frames, or -1 on a failed read.
int64_t readAll(const fs::path& path, Error* error)
{
    const auto reader = AudioFileReader::open(path, error);
    if (!reader || !reader->setClientLayout(AudioSampleLayout::Int16Interleaved, 2, error))
        return -2;
    std::vector<int16_t> block(1024 * reader->channels());
    uint8_t* out[] = { reinterpret_cast<uint8_t*>(block.data()) };
    int64_t total = 0;
    for (;;) {
        const int64_t got = reader->read(out, 1024, error);
        if (got <= 0)
            return got < 0 ? -1 : total;
        total += got;
    }
}

} // namespace

// MPEG audio may switch between mono and stereo from one frame to the next; the
// reader's conversion is made for the first frame's shape, and reading a frame of
// another through it ran past the frame's planes.
TEST(AudioFileReader, RefusesAStreamWhoseChannelCountChangesMidway)
{
    const std::string stereo = mp3Bytes("stereo.mp3", 2);
    const std::string mono = mp3Bytes("mono.mp3", 1);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = { { "stereo-then-mono.mp3", stereo + mono }, { "mono-then-stereo.mp3", mono + stereo } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = TestSupport::home() / c.name;
        std::ofstream(path, std::ios::binary) << c.bytes;
        Error error;
        EXPECT_EQ(readAll(path, &error), -1);
        EXPECT_NE(error.description.find("format changes"), std::string::npos) << error.description;
    }
    Error error;
    EXPECT_GE(readAll(TestSupport::home() / "stereo.mp3", &error), 1600) << error.description;
}
