// The track screen's player against the loopback fake: the song streams over https from
// the address the service gives, through the preview player, and is heard; a song the
// service does not stream, a stream offered over plain http and one whose certificate
// nobody vouches for all end in error 5001 with nothing heard.

#include "CommunityTestSupport.h"

#include "AudioSession.h"
#include "CSMainViewController.h"
#include "CSTrackViewController.h"
#include "KRPreviewPlayer.h"
#include "TestSupport.h"
#include "VNInputOutputAudioUnit.h"

#include <QAction>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Frames the preview device played at the song's level, counted on the device thread.
struct Heard {
    // Atomic because the device thread increments it while the test thread reads it.
    std::atomic<int> levelFrames { 0 };
    // Only channel 0 is checked, and a cycle with no channels counts nothing. A frame counts when
    // its sample is within 1e-3 of 0.25, the level that wavOf generates.
    static void afterCycle(void* context, const float* const* output, uint32_t channels, uint32_t frames, uint64_t)
    {
        auto* heard = static_cast<Heard*>(context);
        for (uint32_t i = 0; channels > 0 && i < frames; ++i)
            if (std::abs(output[0][i] - 0.25f) < 1e-3f)
                heard->levelFrames++;
    }
};

// An https server for the song, its certificate made here and signed by itself.
struct SongServer {
    // certificate is declared before server, so it is built first and its files exist when the
    // server's initializer reads their paths.
    SongServer(const std::string& name, const std::string& song)
        : certificate(TestSupport::selfSignedCertificate(name))
        , server(certificate.certificate.string(), certificate.key.string())
    {
        server.server().Get("/song.wav",
            [song](const httplib::Request&, httplib::Response& response) { response.set_content(song, "audio/wav"); });
        server.start();
    }
    // The scheme can be overridden, so the same port can be offered as a plain http address, which
    // the player must refuse.
    std::string url(const std::string& scheme = "https") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/song.wav";
    }
    TestSupport::SelfSignedCertificate certificate;
    TestSupport::LoopbackServer server;
};

class TrackPlayerTest : public CommunityTest {
protected:
    void serve() override
    {
        // The base routes come first; the streams route is added on top of them.
        CommunityTest::serve();
        api.server().Get(
            R"(/tracks/(\d+)/streams)", [this](const httplib::Request& request, httplib::Response& response) {
                record(request);
                const std::string id = request.matches[1].str();
                std::lock_guard lock(m_streamsMutex);
                const auto found = m_streams.find(id);
                // A track with no registered stream gets a 404, which is the "no stream at the
                // service" case.
                if (found == m_streams.end()) {
                    response.status = 404;
                    return;
                }
                // The player is handed the registered address in the http_mp3_128_url field.
                response.set_content(R"({"http_mp3_128_url": ")" + found->second + "\"}", "application/json");
            });
    }
    void SetUp() override
    {
        CommunityTest::SetUp();
        saved = AudioSession::shared().deviceOptions();
        // The preview device becomes a null device that calls Heard::afterCycle on each output
        // cycle, so the test can tell what was played.
        AudioSession::shared().setDeviceOptions(TestSupport::listeningNullDevice(&heard, &Heard::afterCycle));
        // The device must still be closed so that the new options apply when the player opens it.
        ASSERT_FALSE(VNInputOutputAudioUnit::sharedInstance()->isDeviceOpen());
        song = wavOf(0.4);
    }
    // A stereo WAV at the level the device listens for.
    static std::string wavOf(double seconds)
    {
        const fs::path wav = TestSupport::home() / "song.wav";
        // ffmpeg writes a constant 0.25 on both channels at 44100 Hz as 32-bit float PCM,
        // overwriting the file each call. EXPECT is used because this static helper has to return
        // a value.
        EXPECT_EQ(TestSupport::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                   "'aevalsrc=0.25|0.25:s=44100:d="
                      + std::to_string(seconds) + "' -c:a pcm_f32le '" + wav.string() + "'"),
            0);
        std::ifstream in(wav, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void TearDown() override
    {
        // Stopped before the device options are restored, so the player does not keep the
        // listening device.
        KRPreviewPlayer::shared().stop();
        // Clears the trust set by the tests, so it does not carry over into the next test.
        unsetenv("SSL_CERT_FILE");
        AudioSession::shared().setDeviceOptions(saved);
        CommunityTest::TearDown();
    }
    void streamFrom(int64_t track, const std::string& url)
    {
        std::lock_guard lock(m_streamsMutex);
        m_streams[std::to_string(track)] = url;
    }
    // Plays the track on the screen's track screen until it stops again.
    void playToTheEnd(CSTrackViewController* player, int64_t id, bool streamable = true)
    {
        Value::Dictionary track { { "id", Value(id) }, { "title", Value("Song " + std::to_string(id)) } };
        // The "streamable" key is added only when false, so by default the track leaves it out.
        if (!streamable)
            track["streamable"] = Value(false);
        player->setTrack(Value(std::move(track)));
        ASSERT_TRUE(player->playAction()->isEnabled());
        player->playAction()->trigger();
        // Waits up to 30 s for playback to end, whether it ended by finishing or by failing.
        ASSERT_TRUE(waitFor([&] { return !player->isPlaying(); }, 30));
    }
    QString lastAlert() const
    {
        // Walks from the newest alert back and returns the first visible one's message, or an
        // empty string if none is visible.
        for (auto it = alerts.rbegin(); it != alerts.rend(); ++it)
            if (QPointer<VNAlertView>(*it) && (*it)->isVisibleAlert())
                return (*it)->message();
        return {};
    }
    void dismissAlerts()
    {
        for (VNAlertView* alert : alerts)
            if (QPointer<VNAlertView> guard(alert); guard && guard->isVisibleAlert())
                guard->dismissWithClickedButtonIndex(0, false);
    }

    AudioDeviceOptions saved;
    Heard heard;
    std::string song;

private:
    std::mutex m_streamsMutex;
    std::map<std::string, std::string> m_streams;
};

} // namespace

TEST_F(TrackPlayerTest, ASongStreamsOverHttpsAndWhatCannotStreamSays5001)
{
    SongServer trusted("trusted", song);
    SongServer stranger("stranger", song);
    // Only the "trusted" certificate is trusted, so the stranger's self-signed certificate fails
    // verification.
    setenv("SSL_CERT_FILE", trusted.certificate.certificate.c_str(), 1);
    // Track 7 gets https from the trusted server, 8 gets plain http from the same server, and 9
    // gets https from the stranger; 10 and 11 get no stream.
    streamFrom(7, trusted.url());
    streamFrom(8, trusted.url("http"));
    streamFrom(9, stranger.url());

    CSMainViewController screen(CSMainViewController::Environment { [] { return nullptr; } });
    screen.view();
    CSTrackViewController* player = screen.trackViewController();
    player->view();

    playToTheEnd(player, 7);
    EXPECT_TRUE(lastAlert().isEmpty()) << lastAlert().toStdString();
    // 0.4 s at the device's rate, most of it at the song's level.
    EXPECT_GT(heard.levelFrames.load(), 10000);
    EXPECT_EQ(player->playAction()->text(), "Play");

    const std::string kCannot = "Unfortunately this track can't be streamed.";
    struct Case {
        int64_t id;
        bool streamable;
        const char* what;
    };
    for (const Case& c : { Case { 8, true, "offered over http" }, Case { 9, true, "a certificate nobody vouches for" },
             Case { 10, true, "no stream at the service" }, Case { 11, false, "not streamable" } }) {
        SCOPED_TRACE(c.what);
        const int before = heard.levelFrames.load();
        playToTheEnd(player, c.id, c.streamable);
        EXPECT_EQ(lastAlert().toStdString(), kCannot);
        EXPECT_EQ(heard.levelFrames.load(), before) << "nothing was heard";
        dismissAlerts();
    }
    // A track marked not streamable must fail before any stream lookup is made.
    EXPECT_EQ(requestsTo("/tracks/11/streams"), 0) << "a song that does not stream is not asked for";
}

TEST_F(TrackPlayerTest, StoppingAndLeavingStopTheSong)
{
    // A 30 s song is still playing when the test stops it.
    SongServer trusted("trusted", wavOf(30));
    setenv("SSL_CERT_FILE", trusted.certificate.certificate.c_str(), 1);
    streamFrom(7, trusted.url());
    CSMainViewController screen(CSMainViewController::Environment { [] { return nullptr; } });
    screen.view();
    CSTrackViewController* player = screen.trackViewController();
    player->view();
    player->setTrack(Value(Value::Dictionary { { "id", Value(int64_t(7)) } }));

    player->playAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return KRPreviewPlayer::shared().isPlaying(); }));
    EXPECT_EQ(player->playAction()->text(), "Stop");
    player->playAction()->trigger();
    // Checked at once with no wait, so stopping has to take effect within the trigger.
    EXPECT_FALSE(KRPreviewPlayer::shared().isPlaying());
    EXPECT_FALSE(player->isPlaying());

    player->playAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return KRPreviewPlayer::shared().isPlaying(); }));
    // Leaving while the song plays must stop the shared preview player as well.
    screen.btnBackClicked();
    EXPECT_FALSE(KRPreviewPlayer::shared().isPlaying()) << "Back leaves the track screen and its song";
    EXPECT_TRUE(lastAlert().isEmpty());
}
