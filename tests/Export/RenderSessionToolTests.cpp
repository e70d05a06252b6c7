// tessaro2-render as a user runs it, in a process of its own with the environment a
// desktop gives: its folders follow HOME (a relative one gives way to the user's home
// from the password database, as the XDG rules do for theirs), and a session whose kit
// cannot be read is refused with a message, never rendered as silence.

#include "../SessionGraph/GraphTestSupport.h"
#include "../VornakAE/SoundKitFixtures.h"
#include "DLMIDIPlugin.h"
#include "ExportTestSupport.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ExportTest;

namespace {

constexpr double kRate = 44100;
// Makes the password database of a process what a file says (Debian's libnss-wrapper).
constexpr const char* kPasswordWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

// Runs the renderer on `session` into `out`, in `working`, with this process's
// environment less every variable that names a folder of the user's, plus `extra`.
RenderToolRun render(
    const fs::path& session, const fs::path& out, const fs::path& working, const std::vector<std::string>& extra)
{
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "HOME" && name != "TESSARO2_HOME" && name.rfind("XDG_", 0) != 0 && name != "LD_PRELOAD"
            && name != "ASAN_OPTIONS" && name != "TSAN_OPTIONS")
            environment.push_back(entry);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return runRenderTool({ session.string(), out.string() }, working, environment);
}

// A saved session of one music track playing two notes on the loop kit `kit`, muted,
// soloed or routed as `track` says.
enum class Track { Heard, Muted, SoloedAndMuted, BesideASolo, IntoAMutedBus };
fs::path savedLoopSession(const std::string& title, const std::string& kit, Track track = Track::Heard)
{
    KRModel model(TestSupport::home() / "no-such.plist");
    const Value::Dictionary parameters { { "SoundKit", Value(kit) } };
    EXPECT_TRUE(model.addEffectWithPlugin(DLMIDIPlugin::plugin(), "drumlet", &parameters));
    KRSessionManager manager(model);
    auto session = manager.createSessionWithSampleRate(uint32_t(kRate), 32);
    EXPECT_NE(session, nullptr);
    if (!session)
        return {};
    session->setTitle(title);
    session->setTempo(120);
    const auto music = GraphTest::twoNoteMusicTrack(*session, "drumlet", kRate);
    // Settings are read back by routing name: each track has its own.
    music->setName("music");
    music->setMuted(track == Track::Muted || track == Track::SoloedAndMuted);
    music->setSolo(track == Track::SoloedAndMuted);
    if (track == Track::BesideASolo) {
        const StreamDescription stereo = GraphTest::sessionFormat(32, 2, kRate);
        const auto soloed = KRSoundTrack::create(&stereo, KRTrackTypeStereo);
        soloed->setName("soloed");
        soloed->setOutput(std::string(KRMainOutputName));
        soloed->setSolo(true);
        session->addTrack(soloed);
    }
    if (track == Track::IntoAMutedBus) {
        const auto bus = session->createBusWithTitle("Drums");
        bus->setOutput(std::string(KRMainOutputName));
        bus->setMuted(true);
        music->setOutput(bus->name());
    }
    Error error;
    EXPECT_TRUE(manager.flushSession(*session, &error)) << error.description;
    return session->url();
}

} // namespace

// The user's loop kit sounds the same whether HOME names the home folder or is relative
// (the password database's home, the same folder, standing in for it); a loop kit that
// cannot be read stops the render with a message naming it, and no file is written.
TEST(RenderSessionTool, ARelativeHomeRendersAsTheHomeItself)
{
    ASSERT_TRUE(fs::exists(kPasswordWrapper)) << "scripts/install-deps installs libnss-wrapper";
    const fs::path base = TestSupport::home();
    const fs::path user = base / "user";
    SoundKitTest::writeRampKit(
        user / "Documents" / "Tessaro2" / "vnloop" / "ramp.vnloop", "ramp.vnloop", 4410, 36, 16, -1, kRate);
    const fs::path session = savedLoopSession("Loop", "ramp.vnloop");
    ASSERT_FALSE(session.empty());
    // The user's entry of the password database names `user` as the home.
    const fs::path passwd = base / "passwd", group = base / "group";
    std::ofstream(passwd) << "tester:x:" << getuid() << ":" << getgid() << ":tester:" << user.string() << ":/bin/sh\n";
    std::ofstream(group) << "tester:x:" << getgid() << ":\n";
    // The sanitizer builds let that library (not ours, not instrumented) come before
    // their runtime; ThreadSanitizer leaves alone what it does with its own locks (it
    // unlocks in its destructor what it locked before the runtime saw).
    const fs::path suppressions = base / "tsan.supp";
    std::ofstream(suppressions) << "called_from_lib:libnss_wrapper.so\n";
    const std::vector<std::string> database { "LD_PRELOAD=" + std::string(kPasswordWrapper),
        "NSS_WRAPPER_PASSWD=" + passwd.string(), "NSS_WRAPPER_GROUP=" + group.string(),
        "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
        "TSAN_OPTIONS=report_mutex_bugs=0:suppressions=" + suppressions.string() };
    const fs::path working = base / "elsewhere";
    fs::create_directories(working);

    struct Case {
        const char* what;
        std::vector<std::string> environment;
    };
    std::vector<Case> cases { { "HOME names the home", { "HOME=" + user.string() } }, { "a relative HOME", database },
        { "no HOME", database } };
    cases[1].environment.push_back("HOME=user");
    std::vector<std::vector<float>> renders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = base / ("render-" + std::to_string(renders.size()) + ".wav");
        const RenderToolRun ran = render(session, out, working, c.environment);
        ASSERT_EQ(ran.status, 0) << ran.said;
        renders.push_back(decodeSamples(out));
        EXPECT_FALSE(fs::exists(working / "user")) << "a folder was made under the relative HOME";
    }
    ASSERT_FALSE(renders[0].empty());
    EXPECT_GT(*std::max_element(renders[0].begin(), renders[0].end()), 0.2f) << "the loop is heard";
    for (size_t i = 1; i < renders.size(); ++i)
        EXPECT_EQ(renders[i], renders[0]) << cases[i].what;

    // A kit that cannot be read: no silent file, a message that names the kit, wherever
    // the track is heard by the graph's rule of mute and solo. Where it is not, it is
    // silent with its kit or without: the render goes on.
    const struct {
        const char* what;
        Track track;
        bool refused;
    } unreadable[] = {
        { "heard", Track::Heard, true },
        { "muted", Track::Muted, false },
        { "soloed while muted", Track::SoloedAndMuted, true },
        { "beside another track soloed", Track::BesideASolo, false },
        { "into a muted bus", Track::IntoAMutedBus, false },
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.what);
        const std::string name = "gone-" + std::to_string(&c - unreadable);
        const fs::path gone = savedLoopSession(name, "gone.vnloop", c.track);
        const fs::path out = base / (name + ".wav");
        const RenderToolRun ran = render(gone, out, working, { "HOME=" + user.string() });
        if (c.refused) {
            EXPECT_NE(ran.status, 0);
            EXPECT_NE(ran.said.find("gone.vnloop"), std::string::npos) << ran.said;
            EXPECT_NE(ran.said.find("cannot be read"), std::string::npos) << ran.said;
            EXPECT_FALSE(fs::exists(out)) << "a file was written for a session that cannot be heard";
        } else {
            EXPECT_EQ(ran.status, 0) << ran.said;
            EXPECT_TRUE(fs::exists(out));
        }
    }
}
