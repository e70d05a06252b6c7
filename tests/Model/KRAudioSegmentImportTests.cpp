// What a file's header claims decides nothing about what a reader holds in memory: a
// few kilobytes that say they are hours of audio at 1 Hz are converted and stored piece
// by piece, with the progress moving and a cancel heard at once, by every reader of
// audio files: the import of WAV and AIFF files (downloads and archives' files are
// imported so too), and the decoder that sound kits, loops and the preview share.

#include "KRAudioSegment.h"
#include "SegmentFixtures.h"
#include "VNAudioFileDecoder.h"
#include "VNFrameConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace SegmentFixtures;

namespace {

// The bound the README states for what an import holds in memory at once.
constexpr size_t kImportMemoryBound = size_t(100) << 20;
// 4,000 samples claiming one second each: 4,000 s at the session's rate, 176 million
// frames at 44.1 kHz.
constexpr uint32_t kSamples = 4000;
constexpr double kSessionRate = 44100;

std::string le(uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += char(value >> (8 * i));
    return out;
}

std::string be(uint64_t value, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out += char(value >> (8 * i));
    return out;
}

// A slow wave, so that what comes out of the resampler is audio and not a constant.
std::vector<int16_t> samples()
{
    std::vector<int16_t> values(kSamples);
    for (uint32_t i = 0; i < kSamples; ++i)
        values[i] = int16_t(12000 * std::sin(double(i) / 7));
    return values;
}

// A mono 16-bit WAV file at 1 Hz.
fs::path oneHertzWave()
{
    const std::vector<int16_t> data = samples();
    const uint32_t bytes = uint32_t(data.size() * 2);
    const std::string header = "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(1, 4)
        + le(2, 4) + le(2, 2) + le(16, 2) + "data" + le(bytes, 4);
    const fs::path path = TestSupport::home() / "claims-hours.wav";
    std::ofstream(path, std::ios::binary)
        .write(header.data(), std::streamsize(header.size()))
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(bytes));
    return path;
}

// The same as a mono 16-bit AIFF file at 1 Hz (its rate an 80-bit float: 1.0).
fs::path oneHertzAiff()
{
    std::string data;
    for (int16_t value : samples())
        data += be(uint16_t(value), 2);
    const std::string rate = be(0x3FFF, 2) + be(0x8000000000000000ull, 8);
    const std::string comm = "COMM" + be(18, 4) + be(1, 2) + be(kSamples, 4) + be(16, 2) + rate;
    const std::string ssnd = "SSND" + be(8 + data.size(), 4) + be(0, 4) + be(0, 4) + data;
    const std::string form = "FORM" + be(4 + comm.size() + ssnd.size(), 4) + "AIFF" + comm + ssnd;
    const fs::path path = TestSupport::home() / "claims-hours.aiff";
    std::ofstream(path, std::ios::binary).write(form.data(), std::streamsize(form.size()));
    return path;
}

// The most memory the process holds resident, from the kernel's own peak, which
// `reset` brings down to what is resident now.
class PeakMemory {
public:
    PeakMemory() { reset(); }
    void reset()
    {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_base = field("VmRSS:");
    }
    size_t growth() const
    {
        const size_t peak = field("VmHWM:");
        return peak > m_base ? peak - m_base : 0;
    }

private:
    static size_t field(const std::string& name)
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(name, 0) == 0)
                return size_t(std::stoull(line.substr(name.size()))) << 10;
        return 0;
    }
    size_t m_base = 0;
};

// What a reader was seen to do: the pieces it handed on and the shares it told, up to
// the moment the test asked it to stop (once it had stored `stopAfter` frames).
struct Watch {
    uint64_t stopAfter = UINT64_MAX; // frames handed on
    double stopAtShare = 2; // or the share told
    uint64_t frames = 0;
    size_t largestPiece = 0;
    size_t pieces = 0;
    size_t heardAfterStop = 0;
    bool stopped = false;
    std::vector<double> shares;

    // A piece of `count` frames arrived; false once the reader is to stop.
    bool piece(size_t count)
    {
        heardAfterStop += stopped;
        ++pieces;
        largestPiece = std::max(largestPiece, count);
        frames += count;
        stopped = stopped || frames >= stopAfter;
        return !stopped;
    }
    bool share(double fraction)
    {
        heardAfterStop += stopped;
        shares.push_back(fraction);
        stopped = stopped || fraction >= stopAtShare;
        return !stopped;
    }
};

} // namespace

// Every reader of audio files, on a file whose header claims 4,000 s at 1 Hz: each hands
// the audio on in pieces of at most a converter's chunk (65,536 frames), so the
// process never holds more than the README's bound beside what it held; the import tells
// a share that moves from the first piece on and stops at the piece a cancel arrives;
// nothing is asked of the reader after it was told to stop.
TEST(KRAudioSegmentImport, AHeaderClaimingHoursIsReadInPiecesWithinTheMemoryBound)
{
    const fs::path folder = TestSupport::home() / "Session.vtpr";
    fs::create_directories(folder);
    const fs::path wave = oneHertzWave();
    const fs::path aiff = oneHertzAiff();
    const StreamDescription format = sessionFormat(32, 1, kSessionRate);
    // Two million frames each: well past the first piece, a small share of the whole.
    constexpr uint64_t kStopAfter = 2000000;

    struct Reader {
        const char* what;
        bool importing; // tells its progress, and stops on a cancel
        std::function<void(Watch&)> read;
    };
    const auto import = [&](const fs::path& source) {
        return [&, source](Watch& watch) {
            Error error;
            const auto segment = KRAudioSegment::segmentWithContentsOfURL(
                source, format, folder, &error, [&](double share) { return watch.share(share); });
            EXPECT_EQ(segment, nullptr);
            EXPECT_EQ(error.code, KRAudioSegment::kImportCancelledError) << error.description;
        };
    };
    const Reader readers[] = {
        { "a WAV import", true, import(wave) },
        { "an AIFF import", true, import(aiff) },
        { "a sound kit, a loop, a preview (the decoder they share)", false,
            [&](Watch& watch) {
                EXPECT_EQ(VNAudioFileDecoder::decode(wave, kSessionRate,
                              [&](const float* const*, uint32_t, size_t frames) { return watch.piece(frames); }),
                    VNAudioFileDecoder::Status::Refused);
            } },
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.what);
        Watch watch;
        if (reader.importing)
            watch.stopAtShare = double(kStopAfter) / (kSamples * kSessionRate);
        else
            watch.stopAfter = kStopAfter;
        PeakMemory memory;
        std::future<void> done = std::async(std::launch::async, [&] { reader.read(watch); });
        ASSERT_EQ(done.wait_for(std::chrono::minutes(5)), std::future_status::ready) << "the reader never stopped";
        done.get();
        const size_t grown = memory.growth();
        EXPECT_LT(grown, kImportMemoryBound) << "the reader grew the process by " << (grown >> 20) << " MB";
        EXPECT_EQ(watch.heardAfterStop, 0u) << "the reader went on after it was told to stop";
        if (reader.importing) {
            ASSERT_GE(watch.shares.size(), 3u);
            EXPECT_TRUE(std::is_sorted(watch.shares.begin(), watch.shares.end()));
            std::set<double> moving;
            for (double share : watch.shares)
                if (share > 0 && share < 1)
                    moving.insert(share);
            EXPECT_GE(moving.size(), 10u) << "the progress did not move";
            EXPECT_LT(watch.shares.back(), 0.05) << "the cancel was heard late";
            EXPECT_EQ(filesIn(folder), 0u) << "a cancelled import leaves nothing";
        } else {
            EXPECT_GE(watch.frames, kStopAfter);
            EXPECT_GE(watch.pieces, 10u);
            EXPECT_LE(watch.largestPiece, size_t(VNFrameConverter::kChunkFrames));
        }
    }
}
