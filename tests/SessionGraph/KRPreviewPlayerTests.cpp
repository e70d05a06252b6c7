/*
 * Checks the shared preview player against a listening null device: after each device cycle
 * Heard::afterCycle tallies the played samples, and the test files are WAVs that ffmpeg writes at
 * one constant level, so each frame can be checked against that level. The fixture saves the audio
 * session's device options, installs the listening device, and counts the player's finish
 * notifications; TearDown stops the player, removes the observer and restores the options. The
 * tests cover playing a file to its end, replacing a running preview, refusing locations that are
 * not files or HTTP streams, and an HTTP stream whose redirect leads to a file.
 */
#include "KRPreviewPlayer.h"

#include "AudioSession.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "TestSupport.h"
#include "VNInputOutputAudioUnit.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// What the player's device played, gathered on the device thread: the largest sample
// of each channel and how many frames held the file's level.
struct Heard {
    // Frames within 1e-3 of the file's level, per channel; these fields are atomic because the
    // device thread writes them while the test thread reads them.
    std::atomic<int> levelFrames[2] {};
    // Counted over both channels; two 0.5 previews sounding together would add up to 1.0, well
    // past the 1.01 × level limit.
    std::atomic<int> loudFrames { 0 };
    std::atomic<float> peak { 0 };
    float level = 0;
    static void afterCycle(void* context, const float* const* output, uint32_t channels, uint32_t frames, uint64_t)
    {
        auto* heard = static_cast<Heard*>(context);
        for (uint32_t c = 0; c < std::min(channels, 2u); ++c)
            for (uint32_t i = 0; i < frames; ++i) {
                // The load and the store are two separate steps, but only the device thread writes
                // peak; it is read only for failure messages.
                if (std::abs(output[c][i]) > heard->peak.load())
                    heard->peak = std::abs(output[c][i]);
                if (std::abs(output[c][i] - heard->level) < 1e-3f)
                    heard->levelFrames[c]++;
                // The 1.01 factor leaves a 1% margin over the file's level before a sample counts
                // as louder.
                if (std::abs(output[c][i]) > 1.01f * heard->level)
                    heard->loudFrames++;
            }
    }
};

// A WAV file holding one constant level on every channel.
fs::path levelFile(const std::string& name, float level, int channels, double seconds)
{
    const fs::path file = TestSupport::home() / name;
    // aevalsrc takes one expression per channel, joined by '|': a level of 0.25 on two channels
    // gives "0.250000|0.250000".
    std::string expressions = std::to_string(level);
    for (int c = 1; c < channels; ++c)
        expressions += "|" + std::to_string(level);
    // Written at 44100 Hz as 32-bit float PCM, so the constant level is stored unchanged; -y
    // overwrites a file left by an earlier run.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'aevalsrc=" + expressions
        + ":s=44100:d=" + std::to_string(seconds) + "' -c:a pcm_f32le '" + file.string() + "'";
    // EXPECT rather than ASSERT, so the path is still returned and a failed conversion shows up
    // again when the file is played.
    EXPECT_EQ(TestSupport::run(command), 0) << command;
    return file;
}

class KRPreviewPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resetting before and after keeps pending work from other tests out of this test's loop.
        loop.resetForTesting();
        saved = AudioSession::shared().deviceOptions();
        AudioSession::shared().setDeviceOptions(TestSupport::listeningNullDevice(&heard, &Heard::afterCycle));
        // No device may already be open, so what the player plays goes through the listening
        // device set just above.
        ASSERT_FALSE(VNInputOutputAudioUnit::sharedInstance()->isDeviceOpen());
        // Finish notices from the shared player are counted; the token is removed again in
        // TearDown.
        finished = NotificationCenter::defaultCenter().addObserver(kKRPreviewPlayerDidFinishNotification,
            &KRPreviewPlayer::shared(), [this](const Notification&) { ++finishes; });
    }
    void TearDown() override
    {
        // Stopping first keeps a preview still running from outliving the test and its observer.
        KRPreviewPlayer::shared().stop();
        NotificationCenter::defaultCenter().removeObserver(finished);
        AudioSession::shared().setDeviceOptions(saved);
        loop.resetForTesting();
    }

    MainRunLoop& loop = MainRunLoop::main();
    AudioDeviceOptions saved;
    Heard heard;
    NotificationCenter::Token finished;
    int finishes = 0;
};

TEST_F(KRPreviewPlayerTest, AFileIsHeardAtItsLevelOnBothChannelsThenEndsWithOneNotice)
{
    heard.level = 0.25f;
    const fs::path mono = levelFile("level.wav", 0.25f, 1, 0.3);
    KRPreviewPlayer& player = KRPreviewPlayer::shared();
    Error error;
    ASSERT_TRUE(player.play(mono.string(), &error)) << error.description;
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.location(), mono.string());

    // Waits up to 20 for the first finish notice; runUntil returns false if it never comes.
    ASSERT_TRUE(loop.runUntil([&] { return finishes > 0; }, 20));
    // 0.3 s at 44100 Hz, played at the device's rate: most of it at the level.
    EXPECT_GT(heard.levelFrames[0].load(), 10000);
    EXPECT_GT(heard.levelFrames[1].load(), 10000) << "a mono file is heard on both channels";
    EXPECT_EQ(heard.loudFrames.load(), 0) << "never louder than the file";
    // Exactly one notice, even though the file ended on the device thread.
    EXPECT_EQ(finishes, 1);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(player.location().empty());
}

TEST_F(KRPreviewPlayerTest, StartingAPreviewStopsThePreviousOneSilently)
{
    heard.level = 0.5f;
    // Five-second files, so neither preview can end by itself during the test.
    const fs::path first = levelFile("first.wav", 0.5f, 2, 5);
    const fs::path second = levelFile("second.wav", 0.5f, 2, 5);
    KRPreviewPlayer& player = KRPreviewPlayer::shared();
    ASSERT_TRUE(player.play(first.string(), nullptr));
    ASSERT_TRUE(player.play(second.string(), nullptr));
    EXPECT_EQ(player.location(), second.string());
    player.stop();
    EXPECT_FALSE(player.isPlaying());
    // The predicate is never true, so the loop runs the full 0.2 and delivers any finish notice
    // that was still queued.
    loop.runUntil([] { return false; }, 0.2);
    EXPECT_EQ(finishes, 0) << "a stopped preview did not end by itself";
    EXPECT_EQ(heard.loudFrames.load(), 0) << "two previews never sound at once";
}

TEST_F(KRPreviewPlayerTest, OnlyFilesAndHttpStreamsArePlayed)
{
    const fs::path text = TestSupport::home() / "notes.txt";
    std::ofstream(text) << "not audio";
    // Two unsupported schemes, a file that holds no audio, and a file that does not exist: each
    // must fail with a description and leave the player stopped.
    for (const std::string& location : { std::string("ftp://example.invalid/a.wav"), std::string("rtmp://x/y"),
             text.string(), (TestSupport::home() / "missing.wav").string() }) {
        Error error;
        EXPECT_FALSE(KRPreviewPlayer::shared().play(location, &error)) << location;
        EXPECT_FALSE(error.description.empty()) << location;
        EXPECT_FALSE(KRPreviewPlayer::shared().isPlaying());
    }
}

TEST_F(KRPreviewPlayerTest, AnHttpStreamPlaysAndARedirectToAnotherProtocolIsNotFollowed)
{
    heard.level = 0.25f;
    const fs::path wav = levelFile("stream.wav", 0.25f, 2, 0.3);
    std::string body;
    {
        std::ifstream in(wav, std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), {});
    }
    httplib::Server server;
    server.Get("/stream.wav",
        [&](const httplib::Request&, httplib::Response& response) { response.set_content(body, "audio/wav"); });
    server.Get("/escape.wav",
        [&](const httplib::Request&, httplib::Response& response) { response.set_redirect("file://" + wav.string()); });
    // Binds to a free port on the loopback address; the server's listen loop runs on its own
    // thread.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    KRPreviewPlayer& player = KRPreviewPlayer::shared();
    ASSERT_TRUE(player.play(base + "/stream.wav", nullptr));
    ASSERT_TRUE(loop.runUntil([&] { return finishes > 0; }, 20));
    EXPECT_GT(heard.levelFrames[0].load(), 10000) << "peak " << heard.peak.load();

    // If the redirect were followed, the count of level frames would rise from this snapshot.
    const int heardBefore = heard.levelFrames[0].load();
    // The failed read still ends the preview with a finish notice, which is why the wait is for a
    // second notice.
    ASSERT_TRUE(player.play(base + "/escape.wav", nullptr)) << "a network preview starts before it is read";
    ASSERT_TRUE(loop.runUntil([&] { return finishes > 1; }, 20));
    EXPECT_EQ(heard.levelFrames[0].load(), heardBefore) << "the file behind the redirect was never read";

    // The listen loop only returns after stop, so stop must come before the join.
    server.stop();
    serving.join();
}

} // namespace
