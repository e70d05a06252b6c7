#include "EngineTestSupport.h"
#include "SCRadioInput.h"
#include "TestSupport.h"

#include "LoopbackServer.h"
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace EngineTest;
namespace fs = std::filesystem;

namespace {

constexpr double kRate = 44100;

std::string readFile(const fs::path& url)
{
    std::ifstream in(url, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// 3 s of 440 Hz on the left and 660 Hz on the right at half scale, encoded as `codec`.
std::string encodedTones(const std::string& name, const std::string& codec)
{
    const fs::path out = TestSupport::home() / name;
    EXPECT_EQ(TestSupport::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                               "'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):s=44100:d=3' -c:a "
                  + codec + " '" + out.string() + "' 2>&1"),
        0);
    return readFile(out);
}

// 1 s of stereo tones (440 Hz left, 660 Hz right), 1 s of a mono 550 Hz tone, and the
// stereo tones again: three MP3 streams one after the other, as a station switching
// its programme sends them.
std::string switchingStream()
{
    std::string bytes;
    for (const char* source : { "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t)", "0.5*sin(2*PI*550*t)",
             "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t)" }) {
        const fs::path out = TestSupport::home() / "part.mp3";
        EXPECT_EQ(
            TestSupport::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'aevalsrc=" + std::string(source)
                + ":s=44100:d=1' -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 '" + out.string() + "' 2>&1"),
            0);
        bytes += readFile(out);
    }
    return bytes;
}

// A station on the loopback interface. Streams are sent chunk by chunk, slowly
// unless `fast`; "/endless.mp3" repeats its file for as long as the client reads.
class Station {
public:
    // With `tls`, an https server whose certificate was made here and signed by itself.
    explicit Station(bool tls = false)
        : m_server(tls ? makeTlsServer() : std::make_unique<httplib::Server>())
        , mp3(encodedTones("tones.mp3", "libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0"))
        , aac(encodedTones("tones.aac", "aac -f adts"))
    {
        serve("/tones.mp3", mp3, "audio/mpeg");
        serve("/tones.aac", aac, "audio/aac");
        // Five MP3 packets of 128 kbit/s at 44.1 kHz, then the server closes.
        serve("/short.mp3", mp3.substr(0, 5 * 417), "audio/mpeg");
        serve("/switching.mp3", switchingStream(), "audio/mpeg");
        m_server->Get("/endless.mp3", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("audio/mpeg", [this](size_t offset, httplib::DataSink& sink) {
                const size_t at = offset % mp3.size();
                return sink.write(mp3.data() + at, std::min<size_t>(16384, mp3.size() - at));
            });
        });
        m_server->Get("/page.html", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
                static const std::string row = "<p>Now playing: nothing on this page is audio.</p>\n";
                return sink.write(row.data(), row.size());
            });
        });
        m_port = TestSupport::listenOnAnyPort(*m_server, "127.0.0.1", m_thread);
    }
    ~Station()
    {
        m_server->stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    int port() const { return m_port; }
    std::string url(const std::string& path, const std::string& scheme = "http") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    std::unique_ptr<httplib::Server> m_server;

public:
    const std::string mp3, aac;

private:
    void serve(const std::string& path, std::string body, const std::string& type)
    {
        m_server->Get(path, [body, type](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return sink.write(body.data() + offset, std::min<size_t>(1024, body.size() - offset));
            });
        });
    }

    static std::unique_ptr<httplib::Server> makeTlsServer()
    {
        const fs::path key = TestSupport::home() / "key.pem", certificate = TestSupport::home() / "cert.pem";
        EXPECT_EQ(TestSupport::run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                   "-addext subjectAltName=IP:127.0.0.1 -keyout '"
                      + key.string() + "' -out '" + certificate.string() + "' 2>&1"),
            0);
        return std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
    }

    std::thread m_thread;
    int m_port = 0;
};

std::shared_ptr<SCRadioInputAudioUnit> makeUnit(const std::string& url)
{
    auto unit = std::make_shared<SCRadioInputAudioUnit>();
    unit->setUrl(url);
    // The station is a thread of the test: on a loaded machine it can go seconds without
    // sending, which is not what any test here asks about.
    unit->noDataTimeout = std::chrono::seconds(30);
    auto format = floatFormat(kRate, 2);
    unit->setOutputStreamFormat(&format);
    return unit;
}

template <typename Condition> bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition())
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

// Pulls one cycle of 512 frames and keeps both channels when the stream played in it.
void pullAndKeep(SCRadioInputAudioUnit& unit, Buffers& out, std::vector<float>& left, std::vector<float>& right)
{
    out.reset(512);
    uint32_t flags = 0;
    EXPECT_EQ(guardedPull(unit, &out.list, 512, &flags), 0);
    if (!(flags & kAudioUnitRenderAction_OutputIsSilence))
        for (uint32_t i = 0; i < 512; ++i) {
            left.push_back(out.channel(0)[i]);
            right.push_back(out.channel(1)[i]);
        }
}

// Frequency from rising zero crossings, and the RMS, of a stretch of samples.
std::pair<double, double> measure(const std::vector<float>& samples)
{
    int crossings = 0;
    double sum = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        crossings += samples[i - 1] < 0 && samples[i] >= 0;
        sum += double(samples[i]) * samples[i];
    }
    return { crossings * kRate / double(samples.size()), std::sqrt(sum / double(samples.size())) };
}

TEST(SCRadioInput, PlaysMP3AndAACStreamsWithEachChannelInPlace)
{
    Station station;
    for (const char* path : { "/tones.mp3", "/tones.aac" }) {
        SCOPED_TRACE(path);
        auto unit = makeUnit(station.url(path));
        ASSERT_TRUE(unit->initialize());
        std::vector<float> left, right;
        Buffers out(2, 512);
        // The first 0.1 s hold the decoders' start; one second after it is compared.
        ASSERT_TRUE(eventually([&] {
            pullAndKeep(*unit, out, left, right);
            return left.size() >= 4410 + 44100 || !unit->reading();
        }));
        ASSERT_GE(left.size(), 4410u + 44100u);
        left.erase(left.begin(), left.begin() + 4410);
        right.erase(right.begin(), right.begin() + 4410);
        left.resize(44100);
        right.resize(44100);
        const auto [leftFrequency, leftLevel] = measure(left);
        const auto [rightFrequency, rightLevel] = measure(right);
        EXPECT_NEAR(leftFrequency, 440, 3);
        EXPECT_NEAR(rightFrequency, 660, 3);
        EXPECT_NEAR(leftLevel, 0.5 / std::sqrt(2), 0.03);
        EXPECT_NEAR(rightLevel, 0.5 / std::sqrt(2), 0.03);
        unit->uninitialize();
    }
}

// A mono track gives the input its own format (16-bit samples, one buffer, not marked
// non-interleaved): the stereo station plays on it as the mix of its channels.
TEST(SCRadioInput, PlaysOnAMonoTrack)
{
    Station station;
    auto unit = makeUnit(station.url("/tones.mp3"));
    StreamDescription mono;
    mono.sampleRate = kRate;
    mono.formatID = kAudioFormatLinearPCM;
    mono.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    mono.framesPerPacket = 1;
    mono.channelsPerFrame = 1;
    mono.bitsPerChannel = 16;
    mono.bytesPerFrame = 2;
    mono.bytesPerPacket = 2;
    unit->setOutputStreamFormat(&mono);
    ASSERT_TRUE(unit->initialize());
    std::vector<float> mixed;
    Buffers out(1, 512, 2);
    ASSERT_TRUE(eventually([&] {
        out.reset(512, 2);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(*unit, &out.list, 512, &flags), 0);
        if (!(flags & kAudioUnitRenderAction_OutputIsSilence))
            for (uint32_t i = 0; i < 512; ++i)
                mixed.push_back(static_cast<const int16_t*>(out.list.buffers[0].data)[i] / 32768.0f);
        return mixed.size() >= 4410 + 44100 || !unit->reading();
    }));
    unit->uninitialize();
    ASSERT_GE(mixed.size(), 4410u + 44100u);
    const std::vector<float> second(mixed.begin() + 4410, mixed.begin() + 4410 + 44100);
    // Half of 440 Hz plus half of 660 Hz, each at half scale.
    EXPECT_NEAR(measure(second).second, 0.25, 0.03);
}

// Under AddressSanitizer: a resampler made for the first frame's two channels would read
// a second plane the mono frames do not have.
TEST(SCRadioInput, AStationSwitchingFromStereoToMonoAndBackPlaysOn)
{
    Station station;
    auto unit = makeUnit(station.url("/switching.mp3"));
    ASSERT_TRUE(unit->initialize());
    std::vector<float> left, right;
    Buffers out(2, 512);
    ASSERT_TRUE(eventually([&] {
        pullAndKeep(*unit, out, left, right);
        return !unit->reading() && unit->bufferedFrames() == 0;
    }));
    unit->uninitialize();
    ASSERT_GE(left.size(), size_t(3 * 44100 - 4096)) << "all three parts play";
    // The middle of each second, clear of the decoder's start and the switches.
    const struct {
        double from;
        double leftHz, rightHz;
    } parts[] = { { 0.3, 440, 660 }, { 1.3, 550, 550 }, { 2.3, 440, 660 } };
    for (const auto& part : parts) {
        SCOPED_TRACE(part.from);
        const auto begin = ptrdiff_t(part.from * kRate), end = begin + ptrdiff_t(0.4 * kRate);
        const auto [leftFrequency, leftLevel] = measure({ left.begin() + begin, left.begin() + end });
        const auto [rightFrequency, rightLevel] = measure({ right.begin() + begin, right.begin() + end });
        EXPECT_NEAR(leftFrequency, part.leftHz, 5);
        EXPECT_NEAR(rightFrequency, part.rightHz, 5);
        EXPECT_NEAR(leftLevel, 0.5 / std::sqrt(2), 0.05);
        EXPECT_NEAR(rightLevel, 0.5 / std::sqrt(2), 0.05);
    }
}

TEST(SCRadioInput, TheEndOfTheStreamEndsTheReaderAndPlaysSilence)
{
    Station station;
    auto unit = makeUnit(station.url("/tones.mp3"));
    ASSERT_TRUE(unit->initialize());
    Buffers out(2, 512);
    uint64_t played = 0;
    ASSERT_TRUE(eventually([&] {
        out.reset(512);
        uint32_t flags = 0;
        EXPECT_EQ(guardedPull(*unit, &out.list, 512, &flags), 0);
        if (!(flags & kAudioUnitRenderAction_OutputIsSilence))
            played += 512;
        return !unit->reading() && unit->bufferedFrames() == 0;
    }));
    EXPECT_GE(played, 3 * 44100 - 1024);
    for (int cycle = 0; cycle < 3; ++cycle) {
        out.reset(512);
        uint32_t flags = 0;
        ASSERT_EQ(guardedPull(*unit, &out.list, 512, &flags), 0);
        EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    }
    unit->uninitialize();
}

TEST(SCRadioInput, RefusesWhatIsNotAnAudioStreamOverHttp)
{
    Station station, selfSigned(true);
    {
        // The https station itself works for a client that does not check certificates.
        httplib::SSLClient unchecked("127.0.0.1", selfSigned.port());
        unchecked.enable_server_certificate_verification(false);
        const auto response = unchecked.Get("/short.mp3");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }
    const std::string cases[] = {
        selfSigned.url("/tones.mp3", "https"), // a certificate nobody vouches for
        station.url("/short.mp3"), // ends before nine packets
        station.url("/page.html"), // a page that never ends, never audio
        station.url("/missing.mp3"), // 404
        station.url("/tones.mp3", "https"), // no TLS there: nothing is read in the clear instead
        station.url("/tones.mp3", "ftp"),
        "file:///etc/passwd",
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        auto unit = makeUnit(url);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(unit->initialize());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Error while reading packet from " + url), std::string::npos) << log;
        EXPECT_FALSE(unit->initialized());
        EXPECT_FALSE(unit->reading());
    }
    // No station chosen yet is no failure: the input runs and gives silence.
    auto idle = makeUnit("");
    ASSERT_TRUE(idle->initialize());
    EXPECT_FALSE(idle->reading());
    std::vector<float> left(256, 1.0f), right(256, 1.0f);
    AudioBufferList list;
    list.numberBuffers = 2;
    list.buffers[0] = { 1, uint32_t(left.size() * sizeof(float)), left.data() };
    list.buffers[1] = { 1, uint32_t(right.size() * sizeof(float)), right.data() };
    uint32_t flags = 0;
    EXPECT_EQ(idle->render(&list, 256, nullptr, &flags), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    idle->uninitialize();
}

TEST(SCRadioInput, UninitializeEndsAReaderWaitingOnAFullBufferEveryTime)
{
    Station station;
    auto unit = makeUnit(station.url("/endless.mp3"));
    unit->startTimeout = std::chrono::seconds(60);
#if defined(__SANITIZE_THREAD__)
    // The race detector sees a bad order on any round it happens in, not only when it hangs;
    // its rounds cost many times more, and a thousand outlast the test's time on a busy machine.
    constexpr int kRounds = 150;
#else
    constexpr int kRounds = 1000;
#endif
    // On a heavily loaded machine a round can take most of a second: past the first 150,
    // the rounds stop after five minutes, well inside the test's time.
    const auto stopAfter = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (int round = 0; round < kRounds && (round < 150 || std::chrono::steady_clock::now() < stopAfter); ++round) {
        ASSERT_TRUE(unit->initialize()) << round;
        // Nothing renders: the reader fills the ring and waits for room.
        ASSERT_TRUE(eventually([&] { return unit->bufferedFrames() + 4096 >= 32768; })) << round;
        unit->uninitialize();
        ASSERT_FALSE(unit->reading()) << round;
    }
}

class MessageCounter : public VNAudioUnit {
public:
    VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit) override
    {
        received += message == KRAudioUnitMessageReinitialize;
        return VNAudioUnit::processMessage(message, argument, sender, lastUnit);
    }
    int received = 0;
};

TEST(SCRadioInput, OnlyANewUrlAsksForTheGraphToBeRebuilt)
{
    auto counter = std::make_shared<MessageCounter>();
    auto unit = std::make_shared<SCRadioInputAudioUnit>();
    ASSERT_TRUE(counter->attach(unit));
    unit->setUrl("http://127.0.0.1:1/a.mp3");
    EXPECT_EQ(counter->received, 1);
    unit->setUrl("http://127.0.0.1:1/a.mp3");
    EXPECT_EQ(counter->received, 1);
    unit->setUrl("http://127.0.0.1:1/b.mp3");
    EXPECT_EQ(counter->received, 2);

    auto plugin = SCRadioInputPlugin::plugin();
    EXPECT_EQ(plugin->type(), KRPluginTypeInput);
    auto empty = plugin->newInstanceWithParameters({});
    EXPECT_TRUE(plugin->parametersOfInstance(empty.get()).empty());
    Value::Dictionary parameters { { "URL", Value("http://radio.invalid/live") }, { "Title", Value("Live") } };
    auto radio = plugin->newInstanceWithParameters(parameters);
    EXPECT_EQ(plugin->parametersOfInstance(radio.get()), parameters);
}

} // namespace
