/*
 * Tests for VNSharingViewController: each share flow is run against fakes, and the tests check
 * what happened. `SharingFlowTest::environment()` fills the controller's Environment with
 * callbacks. Each callback appends to `events` and records the files it was asked to write in
 * `made`. It answers, usually on a later turn of the main run loop, with the failure chosen in
 * `fail`. `run()` builds an overlay, starts a flow, optionally presses Escape once Cancel is
 * enabled, and pumps the run loop until the delegate is told the flow ended. The tests then
 * compare the ending error, the event order, leftover files, alerts, and mails or packages read
 * back with python3 and zipinfo. Set `fail`, `waitForCancel`, `holdRender` and `packageSize`
 * before calling `run()`, because the callbacks read them while the flow runs.
 */
#include "AtomicFile.h"
#include "KRModel.h"
#include "KRSessionRenderer.h"
#include "KRSoundSession.h"
#include "LoopbackServer.h"
#include "MainRunLoop.h"
#include "Sandbox.h"
#include "TestSupport.h"
#include "TokenStore.h"
#include "UserDefaults.h"
#include "VNAlertView.h"
#include "VNSharingViewController.h"
#include "VNZipArchive.h"

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;
using Flow = VNSharingViewController::Flow;

namespace {

// Wraps the path in single quotes so that a name with a space, such as "Demo 2.vtq", reaches
// python3 or zipinfo as one shell argument.
std::string shellQuoted(const fs::path& path) { return "'" + path.string() + "'"; }

// An uploader that reports a quarter, half and all of its bytes, then ends as told.
class FakeUploader final : public Uploader {
public:
    // `result` is what `finish` gets after the progress reports, with nullopt meaning success.
    // `onUpload` runs at the start of every `upload()` call.
    FakeUploader(fs::path file, std::optional<Error> result, std::function<void(FakeUploader&)> onUpload)
        : Uploader(std::move(file))
        , m_result(std::move(result))
        , m_onUpload(std::move(onUpload))
    {
    }
    // The hook runs first so it can call `waitForCancel()` before the check below. A waiting
    // uploader dispatches nothing, and only `cancel()` ends it.
    void upload() override
    {
        if (m_onUpload)
            m_onUpload(*this);
        if (m_waitForCancel)
            return;
        // The dispatched block holds a shared pointer, which keeps the uploader alive until the
        // block runs even if the controller has released it. `this` is captured only to reach
        // members.
        auto self = shared_from_this();
        MainRunLoop::main().dispatchAsync([self, this] {
            // Reports 1/4, 2/4 and 4/4, then finishes, all within one later main-loop turn. The
            // controller therefore always sees completion after `upload()` has returned.
            reportProgress(1, 4);
            reportProgress(2, 4);
            reportProgress(4, 4);
            finish(m_result);
        });
    }
    // Finishes at once with description "Cancel by User", which the cancel tests compare word for
    // word.
    void cancel() override { finish(Error { "error", 0, "Cancel by User" }); }
    // Only takes effect if called before `upload()` reaches its check, so the fixture calls it
    // from the `onUpload` hook.
    void waitForCancel() { m_waitForCancel = true; }

private:
    std::optional<Error> m_result;
    std::function<void(FakeUploader&)> m_onUpload;
    bool m_waitForCancel = false;
};

// `count` is how many times the delegate was told the flow ended, and `error` is the error from
// the most recent telling.
struct Ending {
    int count = 0;
    std::optional<Error> error;
};

struct RecordingDelegate : VNSharingViewControllerDelegate {
    Ending ending;
    // Counts every call, so a flow that ends twice shows as a count of 2 rather than being hidden.
    void sharingViewControllerDidEndSharingWithError(VNSharingViewController*, std::optional<Error> error) override
    {
        ++ending.count;
        ending.error = std::move(error);
    }
};

// Where a flow fails, if anywhere.
enum class Fail {
    Nothing,
    Render,
    Encode,
    Upload,
    // The login callback answers with a failed completion carrying Cocoa code -51.
    LoginRefused,
    // The login callback returns false and never calls its completion. The table still expects the
    // flow to end with Cocoa -51.
    LoginBusy,
    // The share screen answers with no proposal, as if the user closed it.
    ShareCancelled,
    // The recording desktop reports that no mail client is available.
    NoMail,
    // `flushSession` fails with POSIX error 28.
    Flush,
    // No fake fails here: the test moves the session folder away, so copying it finds nothing, and
    // the table expects POSIX error 2.
    Copy,
    // The recording desktop's `succeeds` flag is cleared.
    Reveal,
    DesktopRefuses, // the opener starts, then finds no application
};

// One flow against fakes: the render writes bytes (after a turn of the main loop, as the
// renderer does), the encoder writes a video, the uploader and the services answer as
// told; alerts and hand-offs to the desktop are recorded.
class SharingFlowTest : public ::testing::Test {
protected:
    // Creates one QApplication for the whole suite if none exists yet. `argc` and `argv` are
    // static because QApplication keeps a reference to `argc` for its lifetime.
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "testExportForms";
        static char* argv[] = { name, nullptr };
        if (!qApp)
            new QApplication(argc, argv);
    }
    // Builds a fresh session folder at Documents/Demo.vtpr holding the five files in
    // `sessionFiles`. The OpenIn test lists and compares exactly these five.
    void SetUp() override
    {
        documents = TestSupport::home() / "Documents";
        session = std::make_shared<KRSoundSession>();
        session->setTitle("Demo");
        session->setUrl(documents / "Demo.vtpr");
        sessionFiles = {
            { "Session.json", R"({"Title":"Demo"})" },
            { "Tracks.json", "[]" },
            { "Buses.json", "[]" },
            { "Automation.json", "{}" },
            { "mic-1.wav", std::string(90000, '\x22') },
        };
        // Clears files left by earlier tests so that they cannot end up in a package.
        fs::remove_all(session->url());
        fs::create_directories(session->url());
        for (const auto& [name, contents] : sessionFiles)
            ASSERT_TRUE(writeFileAtomically(session->url() / name, contents));
        desktop = std::make_shared<RecordingDesktopServices>();
        root.view()->resize(800, 500);
    }
    // Deletes widgets queued with deleteLater so that they do not outlive the test.
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    VNSharingViewController::Environment environment()
    {
        VNSharingViewController::Environment env;
        env.currentSession = [this] { return session; };
        env.stopTransportAndLiveMonitoring = [this] { events.push_back("stop"); };
        env.startLiveMonitoring = [this] { events.push_back("monitor"); };
        // Records "render" with the channel count, and records the URL in `made` so the test can
        // later require that file to be gone.
        env.render
            = [this](VNSharingViewController::RenderRequest request, VNSharingViewController::RenderCompletion done) {
                  events.push_back("render " + std::to_string(request.channels));
                  made.push_back(request.url);
                  // With `holdRender`, a partial file is written now, and the returned control
                  // reports a progress of 0.3 until its cancel hook runs. `run()` waits for a
                  // progress above 0.25, which this 0.3 meets.
                  if (holdRender) {
                      // Runs until cancelled, as a long render does.
                      EXPECT_TRUE(writeFileAtomically(request.url, "part of a render"));
                      // The cancel hook completes the render on a later turn with
                      // `kRenderCancelledError`, as a stopped render would.
                      return VNSharingViewController::RenderControl { [] { return 0.3; },
                          [this, done] {
                              events.push_back("render cancelled");
                              MainRunLoop::main().dispatchAsync(
                                  [done] { done(false, Error::cocoa(kRenderCancelledError, "cancelled")); });
                          } };
                  }
                  // The failure is decided at call time and captured by value for the later
                  // completion.
                  const bool fails = fail == Fail::Render;
                  MainRunLoop::main().dispatchAsync([this, request, done, fails] {
                      if (fails) {
                          // The case table expects a render failure to end the flow as Cocoa code
                          // -50. The Producer test finds "the graph failed" in the final
                          // description, so the controller passes this text on under its own code.
                          done(false, Error { "NSOSStatusErrorDomain", -1, "the graph failed" });
                          return;
                      }
                      // `rendered` is 4000 'M's followed by "mp3", 4003 bytes in all. The mail
                      // tests compare attachment lengths against it.
                      EXPECT_TRUE(writeFileAtomically(request.url, rendered));
                      done(true, std::nullopt);
                  });
                  // An empty RenderControl: no progress or cancel hooks for a render that finishes
                  // by itself.
                  return VNSharingViewController::RenderControl {};
              };
        env.flushSession = [this](KRSoundSession&, Error* error) {
            // Records the thread; every case that flushes expects "flush on main".
            events.push_back(MainRunLoop::isMainThread() ? "flush on main" : "flush off main");
            if (fail == Fail::Flush)
                return ::fail(error, Error::posix(28, "No space left on device"));
            return true;
        };
        // Requires the rendered source to still exist when encoding starts. It then reports 0.5
        // and 1.0, writes the video, and completes with VideoEncoder error 7 under `Fail::Encode`.
        env.encodeVideo
            = [this](fs::path source, fs::path destination, VNEncoder::Progress progress, VNEncoder::Completion done) {
                  events.push_back("encode");
                  made.push_back(destination);
                  EXPECT_TRUE(fs::exists(source));
                  MainRunLoop::main().dispatchAsync([this, destination, progress, done] {
                      progress(0.5f);
                      progress(1.0f);
                      EXPECT_TRUE(writeFileAtomically(destination, "video"));
                      done(fail == Fail::Encode ? std::optional<Error>(Error { "VideoEncoder", 7, "no H.264" })
                                                : std::nullopt);
                  });
              };
        // Records "upload" followed by the flow's name, and requires the file to exist. The
        // FakeUploader ends with HTTP 500 under `Fail::Upload`.
        env.makeUploader = [this](Flow flow, fs::path file) -> std::shared_ptr<Uploader> {
            events.push_back(std::string("upload ") + VNSharingViewController::nameOfFlow(flow));
            EXPECT_TRUE(fs::exists(file));
            auto uploader = std::make_shared<FakeUploader>(file,
                fail == Fail::Upload ? std::optional<Error>(Error { "HTTP", 500, "The server failed" }) : std::nullopt,
                [this](FakeUploader& u) {
                    // Captures the title and the overlay's label at the moment the upload starts.
                    // The YouTube test expects "Untitled" and "Please wait while uploading".
                    uploadedTitle = u.title();
                    if (overlay)
                        labelAtUpload = overlay->progressText().toStdString();
                    if (waitForCancel)
                        u.waitForCancel();
                });
            return uploader;
        };
        // Returns whether the login started. When it did, the completion comes on a later turn:
        // success, or failure with Cocoa -51 under `LoginRefused`.
        env.soundCloudLogin = [this](SoundCloudService::Completion done) {
            events.push_back("login");
            if (fail == Fail::LoginBusy)
                return false;
            MainRunLoop::main().dispatchAsync([this, done] {
                done(fail != Fail::LoginRefused, fail == Fail::LoginRefused ? Error::cocoa(-51, "refused") : Error {});
            });
            return true;
        };
        env.cancelSoundCloudLogin = [this] { events.push_back("cancel login"); };
        env.presentSoundCloudShare = [this](VNSharingViewController::SoundCloudShare proposal,
                                         VNSharingViewController::SoundCloudShareCompletion done) {
            events.push_back("share screen " + proposal.title);
            // Answers on a later turn, returning the proposal unchanged or returning nullopt under
            // `ShareCancelled`. The table expects the latter to end with domain "error", code 0.
            MainRunLoop::main().dispatchAsync([this, proposal, done] {
                done(fail == Fail::ShareCancelled ? std::nullopt : std::optional(proposal));
            });
        };
        env.dismissSoundCloudShare = [this] { events.push_back("dismiss share screen"); };
        // `packageSize`, when set, replaces the real size. The Producer test uses it to sit
        // exactly on the 20 MiB limit without writing that many bytes.
        env.fileSize = [this](const fs::path& file) { return packageSize ? *packageSize : fs::file_size(file); };
        // Records each alert as "title: message". The third argument is not kept.
        env.alert = [this](const QString& title, const QString& message, const QString&) {
            alerts.push_back(title.toStdString() + ": " + message.toStdString());
        };
        env.documents = documents;
        env.desktop = desktop;
        return env;
    }

    // Runs one flow to its end and a little beyond (a second end would show there).
    Ending run(Flow flow)
    {
        RecordingDelegate delegate;
        // A QPointer, so it becomes null if the controller is deleted by other means.
        overlay = new VNSharingViewController;
        overlay->setEnvironment(environment());
        overlay->setDelegate(&delegate);
        overlay->setRootController(&root);
        overlay->start(flow);
        // The view stays under the root exactly while the flow has not ended. Flows that end
        // inside `start()`, such as the NoMail cases with no events, must already be detached.
        EXPECT_EQ(overlay->view()->parentWidget() == root.view(), delegate.ending.count == 0);
        // The cancel path waits until Cancel is enabled. With a held render it also waits until
        // the progress shows, then presses Escape as a user would.
        if (waitForCancel) {
            EXPECT_TRUE(MainRunLoop::main().runUntil([&] { return overlay->cancelAction()->isEnabled(); }, 30));
            if (holdRender) {
                EXPECT_TRUE(MainRunLoop::main().runUntil([&] { return overlay->progress() > 0.25; }, 30))
                    << "the render's share done shows";
            }
            QTest::keyClick(overlay->view(), Qt::Key_Escape); // as the user cancels
        }
        // Waits up to 60 seconds for the end, then pumps 0.2 s more so that a late second end
        // would raise `count` above 1.
        EXPECT_TRUE(MainRunLoop::main().runUntil([&] { return delegate.ending.count > 0; }, 60));
        MainRunLoop::main().runUntil([] { return false; }, 0.2);
        EXPECT_EQ(overlay->view()->parentWidget(), nullptr) << "the overlay goes away";
        // Read before the delete below, which would null the QPointer.
        lastDelivery = overlay->lastDelivery();
        finalProgress = overlay->progress();
        delete overlay.data();
        return delegate.ending;
    }

    // The .eml handed to the mail client, as Python's email package reads it back.
    std::string readMail(const std::string& script)
    {
        const auto calls = desktop->calls();
        EXPECT_FALSE(calls.empty());
        // Returns an empty string when nothing was handed to the desktop, so the caller's
        // comparison fails instead of reading an empty list.
        if (calls.empty())
            return {};
        std::string out;
        EXPECT_EQ(
            TestSupport::run("python3 -c \"import email,sys\nm=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
                    + script + "\" " + shellQuoted(calls.back().target) + " 2>&1",
                &out),
            0)
            << out;
        return out;
    }

    fs::path documents;
    std::shared_ptr<KRSoundSession> session;
    // Kept so the OpenIn test can compare unpacked contents byte for byte.
    std::map<std::string, std::string> sessionFiles;
    std::shared_ptr<RecordingDesktopServices> desktop;
    VNViewController root;
    // What the real environment and the share sheet reach.
    KRModel model { TestSupport::home() / "no-such-list.plist" };
    QPointer<VNSharingViewController> overlay;
    std::string rendered = std::string(4000, 'M') + "mp3";
    Fail fail = Fail::Nothing;
    bool waitForCancel = false;
    bool holdRender = false;
    // nullopt means `fileSize` measures the real file.
    std::optional<uint64_t> packageSize;
    std::vector<std::string> events;
    // Every file the render and encoder were told to write. Each test requires every one of them
    // removed once the flow ends.
    std::vector<fs::path> made;
    std::vector<std::string> alerts;
    std::string uploadedTitle, labelAtUpload;
    fs::path lastDelivery;
    double finalProgress = 0;
};

} // namespace

TEST_F(SharingFlowTest, EveryFlowEndsItsDelegateOnceWithTheErrorOfTheStepThatFailed)
{
    // `domain` empty means success, and `events` is the exact order of environment calls. For
    // example, YouTube with `Fail::Encode` runs stop, "render 2" (two channels), monitor and
    // encode, then ends with VideoEncoder 7 and no upload.
    struct Case {
        Flow flow;
        Fail fail;
        std::string domain; // empty: no error
        int code;
        std::vector<std::string> events;
    };
    const std::string cocoa = kCocoaErrorDomain;
    const Case cases[] = {
        { Flow::Facebook, Fail::Nothing, "", 0, { "stop", "render 2", "monitor", "encode", "upload facebook" } },
        { Flow::YouTube, Fail::Render, cocoa, -50, { "stop", "render 2", "monitor" } },
        { Flow::YouTube, Fail::Encode, "VideoEncoder", 7, { "stop", "render 2", "monitor", "encode" } },
        { Flow::YouTube, Fail::Upload, "HTTP", 500, { "stop", "render 2", "monitor", "encode", "upload youtube" } },
        { Flow::SoundCloud, Fail::Render, cocoa, -50, { "stop", "render 2", "monitor" } },
        { Flow::SoundCloud, Fail::LoginRefused, cocoa, -51, { "stop", "render 2", "monitor", "login" } },
        { Flow::SoundCloud, Fail::LoginBusy, cocoa, -51, { "stop", "render 2", "monitor", "login" } },
        { Flow::SoundCloud, Fail::ShareCancelled, "error", 0,
            { "stop", "render 2", "monitor", "login", "share screen Demo" } },
        { Flow::SoundCloud, Fail::Upload, "HTTP", 500,
            { "stop", "render 2", "monitor", "login", "share screen Demo", "upload soundcloud" } },
        { Flow::SoundCloud, Fail::Nothing, "", 0,
            { "stop", "render 2", "monitor", "login", "share screen Demo", "upload soundcloud" } },
        { Flow::Message, Fail::NoMail, cocoa, -50, {} },
        { Flow::Message, Fail::Render, cocoa, -50, { "stop", "render 2", "monitor" } },
        { Flow::Message, Fail::Nothing, "", 0, { "stop", "render 2", "monitor" } },
        { Flow::Message, Fail::DesktopRefuses, cocoa, -50, { "stop", "render 2", "monitor" } },
        { Flow::OpenIn, Fail::Flush, kPOSIXErrorDomain, 28, { "flush on main" } },
        { Flow::OpenIn, Fail::Copy, kPOSIXErrorDomain, 2, { "flush on main" } },
        { Flow::OpenIn, Fail::Reveal, cocoa, -50, { "flush on main" } },
        { Flow::OpenIn, Fail::DesktopRefuses, cocoa, -50, { "flush on main" } },
        { Flow::OpenIn, Fail::Nothing, "", 0, { "flush on main" } },
        { Flow::Producer, Fail::NoMail, cocoa, -50, {} },
        { Flow::Producer, Fail::Nothing, "", 0, { "flush on main" } },
    };
    // Each case starts from cleared records and a new desktop whose flags come from the failure,
    // so no answer carries over from the case before.
    for (const Case& c : cases) {
        const std::string name
            = std::string(VNSharingViewController::nameOfFlow(c.flow)) + " failing at " + std::to_string(int(c.fail));
        SCOPED_TRACE(name);
        fail = c.fail;
        events.clear();
        made.clear();
        alerts.clear();
        desktop = std::make_shared<RecordingDesktopServices>();
        desktop->mailAvailable = c.fail != Fail::NoMail;
        desktop->succeeds = c.fail != Fail::Reveal;
        desktop->desktopTakesIt = c.fail != Fail::DesktopRefuses;
        // Resets the title in case an earlier flow changed it.
        session->setTitle("Demo");
        // Moves the session folder away for the Copy case. It is moved back right after the run so
        // later cases find their files.
        if (c.fail == Fail::Copy)
            fs::rename(session->url(), session->url().string() + ".away");

        const Ending ending = run(c.flow);

        if (c.fail == Fail::Copy)
            fs::rename(session->url().string() + ".away", session->url());
        EXPECT_EQ(ending.count, 1);
        if (c.domain.empty()) {
            EXPECT_FALSE(ending.error) << ending.error->description;
        } else {
            ASSERT_TRUE(ending.error);
            EXPECT_EQ(ending.error->domain, c.domain) << ending.error->description;
            EXPECT_EQ(ending.error->code, c.code) << ending.error->description;
        }
        EXPECT_EQ(events, c.events);
        for (const fs::path& file : made)
            EXPECT_FALSE(fs::exists(file)) << "left behind: " << file;
        // Only a completed upload raises an overlay alert, "Sharing complete". SoundCloud with
        // `Fail::Upload` ends on an upload event but with an error, so it expects no alert.
        const bool uploaded = !c.events.empty() && c.events.back().starts_with("upload");
        if (uploaded && c.domain.empty()) {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_TRUE(alerts[0].starts_with("Sharing complete")) << alerts[0];
        } else {
            EXPECT_TRUE(alerts.empty()) << alerts[0] << ": the overlay reports only a finished upload";
        }
    }
    // Removes the .vtq packages that the OpenIn and Producer cases leave in Documents.
    for (auto it = fs::directory_iterator(documents); it != fs::directory_iterator(); ++it)
        if (it->path().extension() == ".vtq")
            fs::remove(it->path());
}

// The owner tells every failure of a share; a failed upload is not told a second time by
// the overlay, and its description stands as the service client gave it.
TEST_F(SharingFlowTest, AFailedUploadIsToldOnceInTheServicesWords)
{
    fail = Fail::Upload;
    // `runFlow` makes and owns the overlay itself, so failure alerts come from the owner rather
    // than the fixture's `run()`.
    QPointer<VNSharingViewController> shared = VNSharingViewController::runFlow(Flow::YouTube, &root, environment());
    ASSERT_TRUE(MainRunLoop::main().runUntil([&] { return !alerts.empty(); }, 60));
    MainRunLoop::main().runUntil([] { return false; }, 0.2);
    // Exactly one alert, and its message is the uploader's own description.
    EXPECT_EQ(alerts, std::vector<std::string> { "Sharing failed: The server failed" });
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The overlay deleted itself with deleteLater once the flow ended, so the QPointer is null
    // after deferred deletes run.
    EXPECT_FALSE(shared) << "the overlay went with the end of the flow";
}

TEST_F(SharingFlowTest, TheVideoFlowShowsTheEncodingThenTheUploadAndTitlesTheVideo)
{
    // With no title, the upload is named "Untitled".
    session->setTitle(std::nullopt);
    EXPECT_FALSE(run(Flow::YouTube).error);
    EXPECT_EQ(uploadedTitle, "Untitled");
    EXPECT_EQ(labelAtUpload, "Please wait while uploading");
    EXPECT_DOUBLE_EQ(finalProgress, 1.0);

    // The overlay's own state through a flow: spinner, bar, label.
    VNSharingViewController box;
    // Processing starts with a spinner and no bar. The first `setProcessingProgress` swaps the
    // spinner for the bar holding that value.
    box.startProcessing();
    EXPECT_TRUE(box.isSpinning());
    EXPECT_FALSE(box.isProgressBarVisible());
    EXPECT_EQ(box.progressText(), "Please wait while processing");
    box.setProcessingProgress(0.25);
    EXPECT_FALSE(box.isSpinning());
    EXPECT_TRUE(box.isProgressBarVisible());
    EXPECT_DOUBLE_EQ(box.progress(), 0.25);
}

TEST_F(SharingFlowTest, AMessageCarriesTheSongUnderItsTitleWhateverTheTitleHolds)
{
    // A title with a slash and a CR LF followed by a header line.
    session->setTitle("Demo/One\r\nBcc: all@example.com");
    ASSERT_FALSE(run(Flow::Message).error);
    const std::string mail
        = readMail("print(m['Subject']); print(m['Bcc'])\nfor p in m.walk():\n if "
                   "p.get_filename(): print(p.get_content_type(), p.get_filename(), "
                   "len(p.get_payload(decode=True)))\n elif p.get_content_type()=='text/html': "
                   "print('Made with Tessaro2 by Vornak Inc.' in p.get_payload(decode=True).decode())");
    // The Subject keeps the text but loses CR and LF, so no Bcc header appears (None). In the
    // attachment name "/" becomes "-" and each of CR and LF becomes "-", giving
    // "Demo-One--Bcc…mp3", and its length is the rendered 4003 bytes.
    EXPECT_EQ(mail,
        "Demo/OneBcc: all@example.com\nNone\nTrue\naudio/mpeg Demo-One--Bcc: all@example.com.mp3 "
            + std::to_string(rendered.size()) + "\n");
}

TEST_F(SharingFlowTest, CancellingWhileUploadingEndsOnceWithoutAResultAlert)
{
    // The fake uploader then waits, so only the Escape press in `run()` can end the Facebook flow,
    // through `cancel()`.
    waitForCancel = true;
    const Ending ending = run(Flow::Facebook);
    EXPECT_EQ(ending.count, 1);
    ASSERT_TRUE(ending.error);
    EXPECT_EQ(ending.error->description, "Cancel by User");
    EXPECT_TRUE(alerts.empty());
    for (const fs::path& file : made)
        EXPECT_FALSE(fs::exists(file)) << file;
}

// A share's render shows how far it is and Cancel stops it there: the flow ends once, as
// cancelled, without an alert, and the render's file goes.
TEST_F(SharingFlowTest, CancellingWhileRenderingStopsTheRenderAndLeavesNothing)
{
    // Holding the render and cancelling stops a Message flow during its render, before any mail is
    // made.
    holdRender = true;
    waitForCancel = true;
    const Ending ending = run(Flow::Message);
    EXPECT_EQ(ending.count, 1);
    ASSERT_TRUE(ending.error);
    EXPECT_EQ(ending.error->description, "Cancel by User");
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(std::count(events.begin(), events.end(), "render cancelled"), 1);
    // Waits, because the render's file may be removed only after the cancelled completion arrives
    // on a later turn.
    EXPECT_TRUE(MainRunLoop::main().runUntil([&] { return !made.empty() && !fs::exists(made.front()); }, 30));
    // Live monitoring is restarted exactly once after the stopped render.
    EXPECT_EQ(std::count(events.begin(), events.end(), "monitor"), 1) << "live monitoring comes back";
}

TEST_F(SharingFlowTest, OpenInSavesThePackageInDocumentsAsTheSessionsFilesAtItsRoot)
{
    ASSERT_FALSE(run(Flow::OpenIn).error);
    // OpenIn saves to Documents under the session title with .vtq and reveals it: one RevealFile
    // call for the same path.
    EXPECT_EQ(lastDelivery, documents / "Demo.vtq");
    ASSERT_EQ(desktop->calls().size(), 1u);
    EXPECT_EQ(desktop->calls()[0].kind, RecordingDesktopServices::Kind::RevealFile);
    EXPECT_EQ(desktop->calls()[0].target, lastDelivery.string());

    std::string listing;
    ASSERT_EQ(TestSupport::run("zipinfo " + shellQuoted(lastDelivery), &listing), 0) << listing;
    // zipinfo marks deflated entries "defN" and stored ones "stor", so every entry must be
    // compressed.
    EXPECT_NE(listing.find(" defN "), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" stor "), std::string::npos) << listing;
    std::string names;
    // Sorted names with no folder prefix: the five session files sit at the package's root.
    ASSERT_EQ(TestSupport::run("zipinfo -1 " + shellQuoted(lastDelivery) + " | sort", &names), 0);
    EXPECT_EQ(names, "Automation.json\nBuses.json\nSession.json\nTracks.json\nmic-1.wav\n");

    const fs::path unpacked = TestSupport::home() / "unpacked-share";
    Error error;
    ASSERT_TRUE(VNZipArchive::unzip(lastDelivery, unpacked, &error)) << error.description;
    for (const auto& [name, contents] : sessionFiles) {
        std::string back;
        ASSERT_TRUE(readWholeFile(unpacked / name, back)) << name;
        EXPECT_TRUE(back == contents) << name;
    }

    // A second share of the same session keeps the first package; an untitled one is "song".
    ASSERT_FALSE(run(Flow::OpenIn).error);
    EXPECT_EQ(lastDelivery, documents / "Demo 2.vtq");
    session->setTitle(std::nullopt);
    // An untitled session packages as "song.vtq" and takes "song" as its title.
    ASSERT_FALSE(run(Flow::OpenIn).error);
    EXPECT_EQ(lastDelivery, documents / "song.vtq");
    EXPECT_EQ(session->title(), std::optional<std::string>("song"));
    for (const char* name : { "Demo.vtq", "Demo 2.vtq", "song.vtq" })
        fs::remove(documents / name);
}

TEST_F(SharingFlowTest, APackageUpTo20MiBIsMailedAndOneByteMoreSendsAnMP3Mix)
{
    session->setTempo(96.5);
    // 20971520 is 20 × 1024 × 1024. At exactly this size the package itself is mailed, named after
    // the title and the tempo with two decimals (96.5 gives "96.50BPM"), and its first bytes are
    // the zip signature "PK".
    packageSize = 20971520;
    ASSERT_FALSE(run(Flow::Producer).error);
    EXPECT_EQ(events, std::vector<std::string> { "flush on main" });
    const std::string packageMail = readMail(
        "print(m['To']); print(m['Subject'])\nfor p in m.walk():\n if p.get_filename(): print(p.get_content_type(), "
        "p.get_filename(), p.get_payload(decode=True)[:2])");
    EXPECT_EQ(packageMail,
        "produce@vornakinc.com\nCheck Out My Project File!\napplication/tessaroproject Demo-96.50BPM.vtq b'PK'\n");

    // One byte over the limit, the flow flushes and measures, then renders an MP3 mix and mails
    // that instead.
    packageSize = 20971521;
    events.clear();
    desktop = std::make_shared<RecordingDesktopServices>();
    ASSERT_FALSE(run(Flow::Producer).error);
    EXPECT_EQ(events, (std::vector<std::string> { "flush on main", "stop", "render 2", "monitor" }));
    const std::string mixMail = readMail(
        "print(m['Subject'])\nfor p in m.walk():\n if p.get_filename(): print(p.get_content_type(), p.get_filename(), "
        "len(p.get_payload(decode=True)))");
    EXPECT_EQ(mixMail, "Checkout Demo\naudio/mpeg Demo-96.50BPM.mp3 " + std::to_string(rendered.size()) + "\n");

    // The MP3 mix that cannot be rendered ends the flow with the render's failure.
    fail = Fail::Render;
    events.clear();
    const Ending ending = run(Flow::Producer);
    ASSERT_TRUE(ending.error);
    EXPECT_EQ(ending.error->code, -50);
    EXPECT_NE(ending.error->description.find("the graph failed"), std::string::npos);
}

TEST_F(SharingFlowTest, SoundCloudSignsInAndUploadsTheChosenTrackToTheService)
{
    TestSupport::FakeOAuthProvider auth;
    std::mutex mutex;
    httplib::MultipartFormDataMap parts;
    std::string authorization;
    // The fake provider's server records the upload's parts and Authorization header. The handler
    // runs on the server's thread, so it writes under `mutex`.
    auth.server().server().Post("/tracks", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        parts = request.files;
        authorization = request.get_header_value("Authorization");
        response.status = 201;
    });
    // Points the SoundCloud service at the fake provider's authorize, token and API addresses, and
    // gives it the provider's client credentials.
    for (const auto& [key, value] :
        std::map<std::string, std::string> { { "SoundCloudAuthorizeURL", auth.url("/authorize") },
            { "SoundCloudTokenURL", auth.url("/token") }, { "SoundCloudAPIURL", auth.url("") },
            { "SoundCloudClientID", auth.clientId }, { "SoundCloudClientSecret", auth.clientSecret } })
        UserDefaults::standard().setString(key, value);
    auto store = std::make_shared<MemoryTokenStore>();
    desktop->setURLHandler(auth.browser());
    SoundCloudService& service = SoundCloudService::sharedService();
    // The shared service is reset and given this test's token store and desktop, whose URL handler
    // plays the browser for the OAuth redirect.
    service.resetForTesting();
    service.setTokenStore(store);
    service.setDesktopServices(desktop);

    VNSharingViewController::Environment env = environment();
    const VNSharingViewController::Environment real = VNSharingViewController::defaultEnvironment(model);
    // Real service check, login and login cancel, but the fixture's render and alerts. The
    // uploader is the real SoundCloud one, sharing the login's token store.
    env.checkService = real.checkService;
    env.soundCloudLogin = real.soundCloudLogin;
    env.cancelSoundCloudLogin = real.cancelSoundCloudLogin;
    env.makeUploader = [store](Flow, fs::path file) -> std::shared_ptr<Uploader> {
        auto uploader = SoundCloudUploader::create(std::move(file));
        uploader->setTokenStore(store);
        return uploader;
    };
    // Stands in for the user editing the share screen: the title changes and three tags are
    // chosen. Two of the tags contain spaces.
    env.presentSoundCloudShare = [](VNSharingViewController::SoundCloudShare proposal,
                                     VNSharingViewController::SoundCloudShareCompletion done) {
        EXPECT_EQ(proposal.title, "Demo");
        EXPECT_EQ(proposal.coverImage.filename(), "CoverImage.png");
        proposal.title = "Night Drive";
        proposal.tags = { "hip hop", "lo fi", "tessaro" };
        done(proposal);
    };
    RecordingDelegate delegate;
    overlay = new VNSharingViewController;
    overlay->setEnvironment(env);
    overlay->setDelegate(&delegate);
    overlay->setRootController(&root);
    overlay->shareOnSoundCloud();
    ASSERT_TRUE(MainRunLoop::main().runUntil([&] { return delegate.ending.count > 0; }, 60));
    MainRunLoop::main().runUntil([] { return false; }, 0.2);
    delete overlay.data();
    // Returns the shared service to its untouched state before the checks below.
    service.resetForTesting();
    service.setTokenStore(nullptr);
    service.setDesktopServices(nullptr);

    EXPECT_EQ(delegate.ending.count, 1);
    EXPECT_FALSE(delegate.ending.error) << delegate.ending.error->description;
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].starts_with("Sharing complete")) << alerts[0];
    // Taken because the server thread wrote `parts` and `authorization`.
    std::lock_guard lock(mutex);
    // Gives "<missing>" for an absent part, so a failed comparison names the problem.
    auto field = [&](const char* name) {
        auto it = parts.find(name);
        return it == parts.end() ? std::string("<missing>") : it->second.content;
    };
    EXPECT_EQ(authorization, "OAuth " + auth.accessToken);
    EXPECT_EQ(field("track[title]"), "Night Drive");
    EXPECT_EQ(field("track[sharing]"), "public");
    // Tags containing spaces are double-quoted and tags without spaces are not, all joined by
    // single spaces.
    EXPECT_EQ(field("track[tag_list]"), "\"hip hop\" \"lo fi\" tessaro");
    EXPECT_TRUE(field("track[asset_data]") == rendered);
    std::string cover;
    ASSERT_TRUE(readWholeFile(Sandbox::resource("Export/CoverImage.png"), cover));
    EXPECT_TRUE(field("track[artwork_data]") == cover);
    for (const fs::path& file : made)
        EXPECT_FALSE(fs::exists(file)) << file;
}

// A service this application has no id (or no secret) for is offered disabled in the
// sheet, naming what is missing; asked for by name, its flow ends before anything is
// rendered or a browser opens.
TEST_F(SharingFlowTest, AServiceThatIsNotSetUpRefusesBeforeAnythingIsRendered)
{
    // A fresh empty token store, and all four client keys removed, so neither YouTube nor
    // SoundCloud is set up.
    TokenStore::setShared(std::make_shared<MemoryTokenStore>());
    UserDefaults& defaults = UserDefaults::standard();
    const std::vector<std::string> keys
        = { "YouTubeClientID", "YouTubeClientSecret", "SoundCloudClientID", "SoundCloudClientSecret" };
    for (const std::string& key : keys)
        defaults.removeObject(key);

    std::vector<QPointer<VNAlertView>> sheets;
    // Sheets are collected instead of shown, so their buttons can be inspected.
    VNAlertView::setPresenter([&](VNAlertView* sheet) { sheets.push_back(sheet); });
    VNViewController::setRootViewController(&root);
    // Presents the share sheet once and reads its first three buttons, giving "enabled" or the
    // disabled button's tooltip. It then dismisses the sheet with its last button.
    auto sheetTips = [&] {
        VNSharingViewController::presentShare(model, "", nullptr);
        std::vector<std::string> tips;
        EXPECT_EQ(sheets.size(), 1u);
        if (sheets.empty())
            return tips;
        VNAlertView* sheet = sheets.back();
        for (int index : { 0, 1, 2 })
            tips.push_back(sheet->buttonAtIndex(index)->isEnabled()
                    ? "enabled"
                    : sheet->buttonAtIndex(index)->toolTip().toStdString());
        sheet->dismissWithClickedButtonIndex(sheet->numberOfButtons() - 1, false);
        sheets.clear();
        return tips;
    };
    EXPECT_EQ(sheetTips(),
        (std::vector<std::string> { "enabled", "The YouTube client ID is not set: give it in Settings, Preference.",
            "The SoundCloud client ID is not set: give it in Settings, Preference." }));

    const VNSharingViewController::Environment real = VNSharingViewController::defaultEnvironment(model);
    struct Case {
        Flow flow;
        const char* idKey;
        const char* missing;
    };
    for (const Case& c : { Case { Flow::YouTube, nullptr, "YouTube client ID" },
             Case { Flow::YouTube, "YouTubeClientID", "YouTube client secret" },
             Case { Flow::SoundCloud, nullptr, "SoundCloud client ID" },
             Case { Flow::SoundCloud, "SoundCloudClientID", "SoundCloud client secret" } }) {
        SCOPED_TRACE(c.missing);
        // The second case of each service sets only the id, so the error must name the missing
        // secret.
        if (c.idKey)
            defaults.setString(c.idKey, "an-id");
        RecordingDelegate delegate;
        overlay = new VNSharingViewController;
        VNSharingViewController::Environment env = environment();
        env.checkService = real.checkService;
        overlay->setEnvironment(env);
        overlay->setDelegate(&delegate);
        overlay->setRootController(&root);
        events.clear();
        overlay->start(c.flow);
        ASSERT_TRUE(MainRunLoop::main().runUntil([&] { return delegate.ending.count > 0; }, 30));
        delete overlay.data();
        ASSERT_TRUE(delegate.ending.error);
        EXPECT_NE(delegate.ending.error->description.find(c.missing), std::string::npos)
            << delegate.ending.error->description;
        // The refusal comes before stop, render or login, and nothing is handed to the desktop.
        EXPECT_TRUE(events.empty()) << "nothing stopped, rendered or signed in: " << events.front();
        EXPECT_TRUE(desktop->calls().empty());
    }
    // After the loop both ids are set but neither secret is, and the sheet still enables the
    // YouTube button: the sheet checks the id alone.
    EXPECT_EQ(sheetTips()[1], "enabled") << "with its id set, the service is offered";

    // Restores the shared root, presenter, settings and token store for later tests.
    VNViewController::setRootViewController(nullptr);
    VNAlertView::setPresenter({});
    for (const std::string& key : keys)
        defaults.removeObject(key);
    TokenStore::setShared(nullptr);
}

TEST(SharingFlows, NamesRoundTripAndUnknownNamesAreNoFlow)
{
    // `flowNamed` inverts `nameOfFlow` for all six flows.
    for (Flow flow : { Flow::Facebook, Flow::YouTube, Flow::SoundCloud, Flow::Message, Flow::OpenIn, Flow::Producer })
        EXPECT_EQ(VNSharingViewController::flowNamed(VNSharingViewController::nameOfFlow(flow)), flow);
    EXPECT_FALSE(VNSharingViewController::flowNamed(""));
    // Names are matched exactly: the events show the name "soundcloud", so "SoundCloud" gives no
    // flow, and neither does the empty string.
    EXPECT_FALSE(VNSharingViewController::flowNamed("SoundCloud"));
}
