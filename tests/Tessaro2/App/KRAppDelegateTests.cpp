#include "AppTestSupport.h"
#include "AudioSession.h"
#include "FileURL.h"
#include "HeadphoneDetector.h"
#include "KRAppDelegate.h"
#include "KRMainViewController.h"
#include "KRModel.h"
#include "KRScreenRegistry.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackSegment.h"
#include "KRURLHandlingCenter.h"
#include "KRUndo.h"
#include "KRVNLoopHandler.h"
#include "Sandbox.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "UserInterfaceHooks.h"
#include "VNInputOutputAudioUnit.h"
#include "VNZipArchive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using TestSupport::listing;
using TestSupport::readFile;

fs::path makeZip(const fs::path& path, const std::string& members)
{
    const fs::path made = TestSupport::makeZip(path, members);
    EXPECT_FALSE(made.empty());
    return made;
}

fs::path makeWave(const fs::path& path, double seconds)
{
    EXPECT_EQ(0,
        TestSupport::run("sox -n -r 44100 -c 1 -b 16 '" + path.string() + "' synth " + std::to_string(seconds)
            + " sine 440 2>/dev/null"));
    return path;
}

class KRAppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTest::ensureApplication();
        MainRunLoop::main().resetForTesting();
        VNInputOutputAudioUnit::registerUnitClasses();
        HeadphoneDetector::setOverride([] { return std::optional<bool>(); });
        UserInterfaceHooks& hooks = UserInterfaceHooks::installed();
        hooks.errorShown = [this](const Error& error) { errors.push_back(error.description); };
        hooks.messageShown = [this](const std::string& title, const std::string& text, const std::string&) {
            messages.push_back(title + ": " + text);
        };
        hooks.progressShown = [this](int, const std::string& text) { progress.push_back(text); };
        model = std::make_unique<KRModel>(Sandbox::resource("KRModel.plist"));
        manager = std::make_unique<KRSessionManager>(*model);
        loops = std::make_unique<KRVNLoopHandler>(*model, *manager);
        newSessions = model->notificationCenter().addObserver(
            KRNewSessionCreatedNotification, nullptr, [this](const Notification&) { ++newSessionPosts; });
    }
    void TearDown() override
    {
        model->notificationCenter().removeObserver(newSessions);
        if (delegate)
            delegate->prepareToQuit();
        delegate.reset();
        root.reset();
        model->stopLiveMonitoring();
        loops.reset();
        manager.reset();
        model.reset();
        registry.clear();
        UserInterfaceHooks::installed() = UserInterfaceHooks {};
        HeadphoneDetector::setOverride({});
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        MainRunLoop::main().resetForTesting();
    }

    void launch(std::vector<std::string> urls = {})
    {
        if (withWindow) {
            root = std::make_unique<KRMainViewController>(*model, registry);
            root->view(); // loaded, as the main window loads it before the launch
        }
        delegate = std::make_unique<KRAppDelegate>(*model, *manager, center, *loops, registry, root.get());
        KRLaunchOptions options;
        options.backend = AudioBackend::Null;
        options.nullPacing = NullDevicePacing::FreeRunning;
        options.urls = std::move(urls);
        delegate->didFinishLaunching(options);
        ASSERT_TRUE(AppTest::pumpUntil([&] { return delegate->isLaunchSessionOpen(); }));
    }
    // Ends this launch as quitting does and makes a fresh model for the next one;
    // `between` runs while no application runs.
    void relaunch(const std::function<void()>& between = {})
    {
        EXPECT_TRUE(delegate->prepareToQuit());
        delegate.reset();
        root.reset();
        model->stopLiveMonitoring();
        if (between)
            between();
        loops.reset();
        manager.reset();
        model = std::make_unique<KRModel>(Sandbox::resource("KRModel.plist"));
        manager = std::make_unique<KRSessionManager>(*model);
        loops = std::make_unique<KRVNLoopHandler>(*model, *manager);
        launch();
    }
    fs::path sessionFolder() const { return model->currentSession()->url(); }
    // A loop's question of how many times to repeat it is answered with one.
    static void repeatLoopsOnce()
    {
        UserInterfaceHooks::installed().textRequested
            = [](const std::string&, const std::string&, const std::string&, const std::string&,
                  UserInterfaceHooks::TextAnswer answer) { answer(true, "1"); };
    }

    std::unique_ptr<KRModel> model;
    std::unique_ptr<KRSessionManager> manager;
    std::unique_ptr<KRVNLoopHandler> loops;
    KRURLHandlingCenter center;
    KRScreenRegistry registry;
    // The main window's controller, which launches build when a test asks for it.
    bool withWindow = false;
    std::unique_ptr<KRMainViewController> root;
    std::unique_ptr<KRAppDelegate> delegate;
    NotificationCenter::Token newSessions;
    int newSessionPosts = 0;
    std::vector<std::string> errors;
    std::vector<std::string> messages;
    std::vector<std::string> progress;
};

} // namespace

// The first launch (no new-session form yet) makes a 44.1 kHz 16-bit session with its
// armed "mic" track; the next launch reopens that very session as it was left, its delay
// too, with the main window's controller told of it.
TEST_F(KRAppDelegateTest, FirstLaunchMakesASessionAndTheNextReopensIt)
{
    withWindow = true;
    launch();
    const auto& session = model->currentSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(44100u, session->sampleRate());
    EXPECT_EQ(16, session->sampleFormat());
    ASSERT_EQ(1u, session->tracks().size());
    EXPECT_EQ("mic", session->tracks()[0]->input().value_or(""));
    EXPECT_EQ(1, newSessionPosts);
    EXPECT_EQ(std::vector<std::string> { "Initializing session" }, progress);
    EXPECT_TRUE(UserDefaults::standard().boolForKey(KRAppDelegate::kHasLaunchedOnceDefault));
    EXPECT_TRUE(model->effectForName("vornak_delay"));
    EXPECT_TRUE(model->effectForName("vornak_reverb"));
    EXPECT_TRUE(model->pluginForName("dlmidi"));
    EXPECT_TRUE(model->undo().undoManager()->isUndoRegistrationEnabled());
    EXPECT_TRUE(delegate->launchProblem().empty());
    // The armed track is on disk at once, as a kill during the first take finds it.
    const auto saved = manager->openSessionAtURL(sessionFolder());
    ASSERT_TRUE(saved);
    ASSERT_EQ(1u, saved->tracks().size());
    EXPECT_EQ("mic", saved->tracks()[0]->input().value_or(""));
    EXPECT_TRUE(saved->tracks()[0]->recordable());

    // What the user changed is on disk after quitting, and comes back.
    const fs::path folder = sessionFolder();
    const std::string uuid = session->uuid();
    model->setTempo(97);
    ASSERT_TRUE(model->setEffectParameters("vornak_delay", { { "Feedback", Value(0.6) } }));
    relaunch();
    EXPECT_EQ(folder, sessionFolder());
    EXPECT_EQ(uuid, model->currentSession()->uuid());
    EXPECT_DOUBLE_EQ(97, model->currentSession()->tempo());
    EXPECT_NEAR(0.6, model->effectForName("vornak_delay")->parameters.at("Feedback").doubleValue(), 1e-6);
    EXPECT_EQ(1u, model->currentSession()->tracks().size());
    // Posted for a reopened session as well: the root screen shows its timeline then.
    EXPECT_EQ(2, newSessionPosts);
}

// A first launch shows the new-session form and writes nothing: one ended on the form (quit
// from it, a logout) starts with the form again. It is over once the form's session is current.
TEST_F(KRAppDelegateTest, TheFirstLaunchIsOverOnlyOnceItsSessionIsCurrent)
{
    int forms = 0;
    registry.setPresenter(KRScreenName::NewSession, [&](const KRScreenContext&) { ++forms; });
    KRLaunchOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::FreeRunning;
    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(launch);
        delegate = std::make_unique<KRAppDelegate>(*model, *manager, center, *loops, registry);
        delegate->didFinishLaunching(options);
        AppTest::pumpUntil([] { return false; }, 0.2);
        EXPECT_EQ(forms, launch);
        EXPECT_TRUE(model->isFirstSession());
        EXPECT_FALSE(model->currentSession());
        EXPECT_FALSE(UserDefaults::standard().boolForKey(KRAppDelegate::kHasLaunchedOnceDefault));
        EXPECT_FALSE(delegate->prepareToQuit()) << "no session to write";
        delegate.reset();
    }
    delegate = std::make_unique<KRAppDelegate>(*model, *manager, center, *loops, registry);
    delegate->didFinishLaunching(options);
    // What the form does when Create is pressed.
    model->setCurrentSession(manager->createSessionWithSampleRate(48000, 24));
    EXPECT_TRUE(delegate->isLaunchSessionOpen());
    EXPECT_TRUE(UserDefaults::standard().boolForKey(KRAppDelegate::kHasLaunchedOnceDefault));
    EXPECT_EQ(forms, 3);
}

// A last session that is gone or unreadable: a new session, and the user is told why.
TEST_F(KRAppDelegateTest, UnreadableLastSessionLeavesTheUserInANewSessionAndSaysSo)
{
    launch();
    const fs::path folder = sessionFolder();
    relaunch([&] { std::ofstream(folder / KRSessionManager::kTracksFileName, std::ios::trunc) << "[{ damaged"; });
    EXPECT_NE(folder, sessionFolder());
    EXPECT_EQ(1u, model->currentSession()->tracks().size());
    EXPECT_NE(std::string::npos, delegate->launchProblem().find(folder.filename().string()));
    // The damaged session is left as it was for the user to rescue.
    EXPECT_EQ("[{ damaged", readFile(folder / KRSessionManager::kTracksFileName));

    const fs::path second = sessionFolder();
    relaunch([&] { fs::remove_all(second); });
    EXPECT_NE(second, sessionFolder());
    EXPECT_FALSE(delegate->launchProblem().empty());
}

// A segment file the last run parked in the undo folder is still there when the
// launch session opens, so the session heals; only then is the folder emptied.
TEST_F(KRAppDelegateTest, UndoFolderIsEmptiedOnlyOnceTheLaunchSessionIsOpen)
{
    const fs::path wave = makeWave(TestSupport::home() / "take.wav", 0.5);
    launch({ wave.string() });
    ASSERT_TRUE(AppTest::pumpUntil([&] { return model->currentSession()->tracks().size() == 2; }));
    const auto files = model->currentSession()->tracks()[1]->segments().at(0)->sourceFileURLs();
    ASSERT_EQ(1u, files.size());
    const fs::path segmentFile = files[0];
    const fs::path parked = KRUndo::UndoFolderPath() / segmentFile.filename();
    relaunch([&] {
        fs::create_directories(parked.parent_path());
        fs::rename(segmentFile, parked);
    });
    ASSERT_EQ(2u, model->currentSession()->tracks().size());
    EXPECT_EQ(1u, model->currentSession()->tracks()[1]->segments().size());
    EXPECT_TRUE(fs::exists(segmentFile));
    EXPECT_TRUE(fs::is_directory(parked.parent_path()));
    EXPECT_TRUE(fs::is_empty(parked.parent_path()));
    EXPECT_TRUE(delegate->launchProblem().empty()) << delegate->launchProblem();
}

// A package open killed half way leaves its hidden work folder with what it unpacked:
// the next launch clears it, and nothing else of Documents.
TEST_F(KRAppDelegateTest, ALaunchClearsTheWorkFolderOfAPackageOpenThatWasKilled)
{
    launch();
    const fs::path left = Sandbox::documents() / ".vtq-opening-Ab12Cd" / "session";
    const fs::path song = Sandbox::documents() / "Song.vtpr";
    relaunch([&] {
        fs::create_directories(left);
        std::ofstream(left / "take.wav") << std::string(1 << 20, 'a');
        fs::create_directories(song);
        std::ofstream(song / "Session.json") << "{}";
    });
    ASSERT_TRUE(AppTest::pumpUntil([&] { return !fs::exists(left.parent_path()); }));
    EXPECT_EQ(readFile(song / "Session.json"), "{}");
}

// Hostile packages are refused whole: nothing outside Documents, no session folder,
// an error and never "Saved"; the open session keeps its unsaved edits.
TEST_F(KRAppDelegateTest, HostilePackagesAreRefusedWithNothingWritten)
{
    launch();
    const std::shared_ptr<KRSoundSession> open = model->currentSession();
    open->setTitle("Unsaved edit");
    const fs::path box = TestSupport::home() / "box";
    fs::create_directories(box);
    const std::vector<std::pair<std::string, std::string>> packages = {
        { "escape", "('Session.json', b'{}', None), ('../../escape.txt', b'no', None)" },
        { "absolute", "('Session.json', b'{}', None), ('/tmp/t2-package-escape.txt', b'no', None)" },
        { "link", "('Session.json', b'{}', None), ('out', b'/tmp', 0o120777)" },
        { "noSession", "('Tracks.json', b'[]', None)" },
        { "badSession", "('Session.json', b'[1, 2', None)" },
        { "sessionFolder", "('Session.json/', b'', 0o40755)" },
        // A few hundred bytes zipped that would overflow the stack of a recursive reader.
        { "deep", "('Session.json', b'[' * 50000 + b']' * 50000, None)" },
        { "deepTracks",
            "('Session.json', b'{}', None), ('Tracks.json', b'{\"a\":' * 20000 + b'1' + b'}' * 20000, None)" },
        { "hugeNumber", "('Session.json', b'{\"Tempo\": 1e999}', None)" },
    };
    const std::vector<std::string> before = listing(Sandbox::documents());
    for (const auto& [name, members] : packages) {
        SCOPED_TRACE(name);
        errors.clear();
        const fs::path package = makeZip(box / (name + ".vtq"), members);
        ASSERT_TRUE(delegate->openURL(package.string()));
        ASSERT_TRUE(AppTest::pumpUntil([&] { return !errors.empty() || !messages.empty(); }));
        EXPECT_EQ(1u, errors.size());
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(before, listing(Sandbox::documents()));
        EXPECT_FALSE(fs::exists(TestSupport::home() / "escape.txt"));
        EXPECT_FALSE(fs::exists("/tmp/t2-package-escape.txt"));
        EXPECT_TRUE(fs::exists(package)); // the user's file stays
        EXPECT_EQ(open, model->currentSession());
        EXPECT_EQ("Unsaved edit", open->title().value_or(""));
    }

    // A size bomb: stated sizes past the cap (checked with a cap the test can reach).
    VNZipArchive::Limits limits;
    limits.maxTotalBytes = 1 << 20;
    const fs::path bomb = makeZip(box / "bomb.vtq", "('Session.json', b'{}', None), ('z', b'\\0' * (2 << 20), None)");
    Error error;
    EXPECT_FALSE(VNZipArchive::unzip(bomb, Sandbox::documents() / "bomb.vtpr", &error, limits));
    EXPECT_EQ(before, listing(Sandbox::documents()));
}

// The same package twice: two sessions of their own; capitals are not a package.
TEST_F(KRAppDelegateTest, PackageOpenedTwiceGivesTwoSessions)
{
    launch();
    const fs::path box = TestSupport::home() / "box";
    fs::create_directories(box);
    // A package as another computer's Tessaro2 writes it: the files of a session folder.
    ASSERT_TRUE(delegate->flushSession());
    const fs::path package = box / "Demo.vtq";
    ASSERT_EQ(0, TestSupport::run("cd '" + sessionFolder().string() + "' && zip -q '" + package.string() + "' *"));
    const std::string oldUUID = model->currentSession()->uuid();
    ASSERT_TRUE(delegate->openURL(package.string()));
    ASSERT_TRUE(delegate->openURL(FileURL::absoluteString(package)));
    ASSERT_TRUE(AppTest::pumpUntil([&] { return messages.size() == 2; }));
    EXPECT_EQ("Importing Media...", progress.back()) << "unpacked in the background, with its progress";
    EXPECT_EQ("Saved: Project is saved.You can open it from documents!", messages[0]);
    const auto first = nlohmann::json::parse(readFile(Sandbox::documents() / "Demo.vtpr" / "Session.json"));
    const auto second = nlohmann::json::parse(readFile(Sandbox::documents() / "Demo-2.vtpr" / "Session.json"));
    EXPECT_EQ("Demo", first["Title"]);
    EXPECT_EQ("Demo-2", second["Title"]);
    EXPECT_NE(first["UUID"], second["UUID"]);
    EXPECT_NE(oldUUID, first["UUID"]);
    const auto reopened = manager->openSessionAtURL(Sandbox::documents() / "Demo-2.vtpr");
    ASSERT_TRUE(reopened);
    EXPECT_EQ("Demo-2", reopened->title().value_or(""));
    EXPECT_EQ(1u, reopened->tracks().size());

    fs::copy_file(package, box / "DEMO.VTQ");
    delegate->openURL((box / "DEMO.VTQ").string());
    EXPECT_FALSE(fs::exists(Sandbox::documents() / "DEMO.vtpr"));
    EXPECT_EQ(2u, messages.size());

    // A package without the take its session names says so, naming the file.
    const fs::path lacking = makeZip(box / "Lacking.vtq",
        "('Session.json', open('" + (sessionFolder() / "Session.json").string()
            + "', 'rb').read(), None), "
              "('Tracks.json', b'[{\"Name\": \"t\", \"Type\": \"Mono\", \"Segments\": [{\"Range\": "
              "{\"Location\": 0, \"Duration\": 1}, \"Files\": [{\"FileName\": \"take-1.wav\", \"Range\": "
              "{\"Offset\": 46, \"Length\": 88200}}]}]}]', None), ('Buses.json', b'[]', None)");
    ASSERT_TRUE(delegate->openURL(lacking.string()));
    ASSERT_TRUE(AppTest::pumpUntil([&] { return messages.size() == 3; }));
    EXPECT_NE(messages[2].find("take-1.wav"), std::string::npos) << messages[2];
}

// Files opened before any session is current wait, in order, and are imported as
// soon as the launch session is; a stem archive becomes tracks and its folder goes.
TEST_F(KRAppDelegateTest, FilesOpenedBeforeTheSessionAreImportedOnceItIsCurrent)
{
    const fs::path box = TestSupport::home() / "box";
    fs::create_directories(box);
    const fs::path wave = makeWave(box / "take.wav", 0.5);
    launch({ wave.string() });
    ASSERT_TRUE(AppTest::pumpUntil([&] { return model->currentSession()->tracks().size() == 2; }));
    EXPECT_TRUE(fs::exists(wave));
    EXPECT_TRUE(delegate->pendingURLs().empty());

    makeWave(box / "kick.wav", 0.25);
    makeWave(box / "snare.wav", 0.25);
    const fs::path stems = box / "stems.zip";
    ASSERT_EQ(0, TestSupport::run("cd '" + box.string() + "' && zip -q stems.zip kick.wav snare.wav"));
    ASSERT_TRUE(delegate->openURL(stems.string()));
    ASSERT_TRUE(AppTest::pumpUntil([&] { return model->currentSession()->tracks().size() == 4; }));
    EXPECT_TRUE(AppTest::pumpUntil([&] { return !fs::exists(delegate->shareTrackFolderPath()); }));
    EXPECT_TRUE(fs::exists(stems));

    // A file nothing reads is reported, and kept.
    const fs::path text = box / "notes.txt";
    std::ofstream(text) << "not audio";
    errors.clear();
    delegate->openURL(text.string());
    EXPECT_TRUE(AppTest::pumpUntil([&] { return !errors.empty() || !messages.empty(); }));
    EXPECT_TRUE(fs::exists(text));
}

// Every import of an opened file that fails tells the user which file, as they know it
// (the file they opened, a stem archive and its member, the loop, the package), and why;
// never a path, least of all that of a copy of ours: a copy staged in Documents' Inbox,
// the stems unpacked there, a loop unpacked in the temporary folder.
TEST_F(KRAppDelegateTest, EveryFailedImportNamesTheUsersFileAndWhy)
{
    repeatLoopsOnce();
    launch();
    const fs::path box = TestSupport::home() / "box";
    fs::create_directories(box / "loop" / "vnloop");
    // A WAV whose header promises more than it holds.
    auto truncated = [&](const fs::path& file) {
        makeWave(file, 0.5);
        fs::resize_file(file, 2000);
        return file;
    };
    auto open = [&](const fs::path& file) { return [this, file] { delegate->openURL(file.string()); }; };
    const fs::path inbox = Sandbox::documents() / "Inbox";
    fs::create_directories(inbox);
    fs::copy_file(truncated(box / "cut.wav"), inbox / "cut.wav");
    std::ofstream(box / "notes.txt") << "not audio";
    std::ofstream(box / "song.mid") << "MThd not really";
    truncated(box / "drums.wav");
    EXPECT_EQ(0, TestSupport::run("cd '" + box.string() + "' && zip -q stems.zip drums.wav notes.txt"));
    makeZip(box / "escape.zip", "('kick.wav', b'RIFF', None), ('../x.wav', b'no', None)");
    std::ofstream(box / "Junk.vnloop") << std::string(600, 'j');
    std::ofstream(box / "loop" / "vnloop" / "Info.plist") << "not a property list";
    EXPECT_EQ(0,
        TestSupport::run(
            "tar -cf '" + (box / "Bad.vnloop").string() + "' -C '" + (box / "loop").string() + "' vnloop"));
    const fs::path stored = KRVNLoopHandler::storedLoopsFolder() / "Stored.vnloop";
    fs::create_directories(stored);
    std::ofstream(stored / "Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>audio</key><array><dict><key>position</key>"
           "<real>0</real><key>file</key><string>1.wav</string></dict></array><key>tempo</key><real>120</real>"
           "<key>measures</key><integer>1</integer></dict></plist>\n";
    makeZip(box / "Broken.vtq", "('Session.json', b'[1, 2]', None)");

    struct Row {
        const char* what;
        std::function<void()> import;
        std::vector<std::string> named; // each in what the user is told
        const char* why;
    };
    const std::vector<Row> rows = {
        { "a damaged file of the user's", open(box / "cut.wav"), { "\"cut.wav\"" }, "is truncated" },
        { "a damaged copy staged in the Inbox", open(inbox / "cut.wav"), { "\"cut.wav\"" }, "is truncated" },
        { "a file of no kind imported", open(box / "notes.txt"), { "\"notes.txt\"" }, "not of a kind" },
        { "a MIDI file", open(box / "song.mid"), { "\"song.mid\"" }, "holds no audio" },
        { "a stem archive whose members give nothing", open(box / "stems.zip"),
            { "\"drums.wav\" in \"stems.zip\"", "\"notes.txt\" in \"stems.zip\"" }, "is truncated" },
        { "a stem archive with a member outside its folder", open(box / "escape.zip"),
            { "\"../x.wav\"", "\"escape.zip\"" }, "would leave its folder" },
        { "a loop archive that is no archive", open(box / "Junk.vnloop"), { "\"Junk.vnloop\"" }, "is damaged" },
        { "a loop archive whose list cannot be read", open(box / "Bad.vnloop"), { "\"Bad.vnloop\"" },
            "no readable Info.plist" },
        { "a stored loop whose slice is gone", [&] { loops->openVNLoopAtURL(stored); }, { "\"Stored.vnloop\"" },
            "holds no audio" },
        { "a session package whose session cannot be read", open(box / "Broken.vtq"), { "Broken.vtq" },
            "is not a JSON object" },
    };
    const size_t tracks = model->currentSession()->tracks().size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        errors.clear();
        messages.clear();
        row.import();
        ASSERT_TRUE(AppTest::pumpUntil([&] { return !errors.empty() || !messages.empty(); }));
        ASSERT_EQ(errors.size(), 1u) << (messages.empty() ? "" : messages.front());
        const std::string& told = errors.front();
        for (const std::string& name : row.named)
            EXPECT_NE(told.find(name), std::string::npos) << told;
        EXPECT_NE(told.find(row.why), std::string::npos) << told;
        EXPECT_EQ(told.find(TestSupport::home().string()), std::string::npos) << "no path: " << told;
        EXPECT_EQ(told.find("Inbox"), std::string::npos) << told;
        EXPECT_EQ(model->currentSession()->tracks().size(), tracks);
    }
}

// The headphones advice: shown once when none are in use, never on a guess.
TEST_F(KRAppDelegateTest, HeadphonesAdviceIsGivenOnlyWhenItCanBeTold)
{
    launch();
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(UserDefaults::standard().boolForKey(KRAppDelegate::kHeadPhoneCheckedDefault));
    EXPECT_FALSE(KRAppDelegate::isHeadsetPluggedIn());

    HeadphoneDetector::setOverride([] { return std::optional<bool>(true); });
    delegate->checkForHeadPhone();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(UserDefaults::standard().boolForKey(KRAppDelegate::kHeadPhoneCheckedDefault));

    UserDefaults::standard().removeObject(KRAppDelegate::kHeadPhoneCheckedDefault);
    HeadphoneDetector::setOverride([] { return std::optional<bool>(false); });
    delegate->checkForHeadPhone();
    delegate->checkForHeadPhone();
    ASSERT_EQ(1u, messages.size());
    EXPECT_NE(std::string::npos, messages[0].find("Headphones!"));
}

// Every file type the desktop entry claims opens as the user expects: a tone in each
// audio container becomes a track, a stem archive its tracks, a loop its music track,
// a session package a session folder. A type claimed without a case here fails.
TEST_F(KRAppDelegateTest, EveryTypeTheDesktopEntryNamesOpens)
{
    repeatLoopsOnce();
    launch();
    const fs::path box = TestSupport::home() / "types";
    fs::create_directories(box);
    auto tone = [&](const std::string& name, const std::string& options) {
        const fs::path file = box / name;
        EXPECT_EQ(0,
            TestSupport::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=f=440:d=0.3 " + options
                + " '" + file.string() + "'"));
        return file;
    };
    auto loopArchive = [&] {
        const fs::path folder = box / "loop" / "vnloop";
        fs::create_directories(folder);
        fs::copy_file(tone("slice.wav", ""), folder / "1.wav");
        std::ofstream(folder / "Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>audio</key><array><dict><key>position</key>"
               "<real>0</real><key>file</key><string>1.wav</string></dict></array><key>tempo</key><real>120</real>"
               "<key>measures</key><integer>1</integer></dict></plist>\n";
        EXPECT_EQ(0,
            TestSupport::run(
                "tar -cf '" + (box / "Beat.vnloop").string() + "' -C '" + (box / "loop").string() + "' vnloop"));
        return box / "Beat.vnloop";
    };
    auto stems = [&] {
        tone("stem.wav", "");
        EXPECT_EQ(0, TestSupport::run("cd '" + box.string() + "' && zip -q stems.zip stem.wav"));
        return box / "stems.zip";
    };
    auto package = [&] {
        EXPECT_TRUE(delegate->flushSession());
        EXPECT_EQ(0,
            TestSupport::run(
                "cd '" + sessionFolder().string() + "' && zip -q '" + (box / "Shared.vtq").string() + "' *"));
        return box / "Shared.vtq";
    };
    // What opening makes: one more track, or (a package) a session folder in Documents.
    enum class Makes { Track, Session };
    const std::map<std::string, std::pair<std::function<fs::path()>, Makes>> cases = {
        { "audio/x-wav", { [&] { return tone("a.wav", ""); }, Makes::Track } },
        { "audio/wav", { [&] { return tone("b.bwf", "-f wav"); }, Makes::Track } },
        { "audio/x-aiff", { [&] { return tone("c.aiff", ""); }, Makes::Track } },
        { "audio/aiff", { [&] { return tone("d.aif", ""); }, Makes::Track } },
        { "audio/x-aifc", { [&] { return tone("e.aifc", "-f aiff -c:a pcm_f32be"); }, Makes::Track } },
        { "audio/mpeg", { [&] { return tone("f.mp3", ""); }, Makes::Track } },
        { "audio/mp4", { [&] { return tone("g.m4a", ""); }, Makes::Track } },
        { "audio/x-m4a", { [&] { return tone("h.m4a", ""); }, Makes::Track } },
        { "audio/x-m4b", { [&] { return tone("i.m4b", "-f ipod"); }, Makes::Track } },
        { "application/zip", { stems, Makes::Track } },
        { "application/x-tessaro2-loop", { loopArchive, Makes::Track } },
        { "application/tessaroproject", { package, Makes::Session } },
    };

    const std::string entry = readFile(fs::path(TESSARO2_SOURCE_DIR) / "resources/desktop/tessaro2.desktop");
    const size_t start = entry.find("\nMimeType=");
    ASSERT_NE(start, std::string::npos);
    std::istringstream types(entry.substr(start + 10, entry.find('\n', start + 1) - start - 10));
    int opened = 0;
    for (std::string type; std::getline(types, type, ';');) {
        if (type.empty())
            continue;
        SCOPED_TRACE(type);
        const auto found = cases.find(type);
        ASSERT_NE(found, cases.end()) << "the desktop entry claims a type nothing here opens";
        const size_t tracks = model->currentSession()->tracks().size();
        const std::vector<std::string> documents = listing(Sandbox::documents());
        errors.clear();
        ASSERT_TRUE(delegate->openURL(found->second.first().string()));
        if (found->second.second == Makes::Track)
            EXPECT_TRUE(AppTest::pumpUntil([&] { return model->currentSession()->tracks().size() == tracks + 1; }));
        else
            EXPECT_TRUE(AppTest::pumpUntil([&] { return listing(Sandbox::documents()).size() > documents.size(); }));
        EXPECT_TRUE(errors.empty()) << errors.front();
        ++opened;
    }
    EXPECT_GT(opened, 0) << "the desktop entry names no type";
}
