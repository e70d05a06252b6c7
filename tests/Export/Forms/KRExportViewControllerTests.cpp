#include "AtomicFile.h"
#include "KRExportViewController.h"
#include "KRSessionRenderer.h"
#include "KRSoundSession.h"
#include "MainRunLoop.h"
#include "Sandbox.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VNFormSheet.h"
#include "VNListViewController.h"
#include "VNNavigationController.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

struct Alert {
    QString title, message, button;
};

// An export against fakes: the render writes `rendered` (or fails with `renderError`),
// alerts and desktop hand-offs are recorded.
class ExportFormTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "testExportForms";
        static char* argv[] = { name, nullptr };
        if (!qApp)
            new QApplication(argc, argv);
    }
    void SetUp() override
    {
        session = std::make_shared<KRSoundSession>();
        // An untitled session's folder is named by its identifier, as the session manager makes it.
        session->setUrl(Sandbox::autosavedInformation() / "0F6A3C52-8E1B-4B8C-9D0E-5A7C2B1D4E3F");
        desktop = std::make_shared<RecordingDesktopServices>();
        DesktopServices::setShared(desktop);
        forgetChoices();
    }
    static void forgetChoices()
    {
        for (const char* key : { "ExportOutputFormat", "ExportSampleRate", "ExportChannels", "ExportDestination" })
            UserDefaults::standard().removeObject(key);
    }
    void TearDown() override { DesktopServices::setShared(nullptr); }

    KRExportViewController::Environment environment()
    {
        KRExportViewController::Environment env;
        env.currentSession = [this] { return session; };
        env.stopTransportAndLiveMonitoring = [this] { events.push_back("stop"); };
        env.startLiveMonitoring = [this] { events.push_back("monitor"); };
        env.takesBeingSaved = [this] {
            ++takesAsked;
            return savingTakes;
        };
        env.render
            = [this](KRExportViewController::RenderRequest request, KRExportViewController::RenderCompletion done) {
                  events.push_back("render");
                  lastRequest = request;
                  if (holdRender) {
                      // Runs until cancelled, as a long render does.
                      EXPECT_TRUE(writeFileAtomically(request.url, "part of a render"));
                      return KRExportViewController::RenderControl { [] { return 0.4; },
                          [done] { done(false, Error::cocoa(kRenderCancelledError, "cancelled")); } };
                  }
                  if (renderError) {
                      done(false, renderError);
                      return KRExportViewController::RenderControl {};
                  }
                  EXPECT_TRUE(writeFileAtomically(request.url, rendered));
                  done(true, std::nullopt);
                  return KRExportViewController::RenderControl {};
              };
        env.showProgress = [this](const QString& label) { events.push_back("progress " + label.toStdString()); };
        env.trackProgress = [this](const KRExportViewController::RenderControl& control) {
            events.push_back("track");
            tracked = control;
        };
        env.hideProgress = [this] { events.push_back("hide"); };
        env.alert = [this](const QString& t, const QString& m, const QString& b) { alerts.push_back({ t, m, b }); };
        env.desktop = desktop;
        return env;
    }

    // Runs one export with the given choices; answers where it went.
    fs::path exportOnce(int destination, std::function<void(KRExportViewController*)> configure = {})
    {
        forgetChoices(); // each export here starts from the form's defaults
        QPointer<KRExportViewController> form = KRExportViewController::controller(environment());
        form->setDestinationValue(destination);
        if (configure)
            configure(form);
        bool dismissed = false;
        QObject::connect(form, &KRExportViewController::dismissRequested, [&] { dismissed = true; });
        form->exportAction()->trigger();
        const fs::path where = form ? form->lastExport() : fs::path();
        if (!renderError && desktop->mailAvailable) {
            EXPECT_TRUE(dismissed);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (form)
            delete form.data();
        return where;
    }

    std::shared_ptr<KRSoundSession> session;
    std::shared_ptr<RecordingDesktopServices> desktop;
    std::string rendered = std::string(5000, 'R') + "rendered audio";
    std::optional<Error> renderError;
    bool holdRender = false;
    bool savingTakes = false;
    int takesAsked = 0; // how often the form asked whether takes are being saved
    KRExportViewController::RenderControl tracked;
    std::optional<KRExportViewController::RenderRequest> lastRequest;
    std::vector<std::string> events;
    std::vector<Alert> alerts;
};

} // namespace

TEST_F(ExportFormTest, AFreshFormShowsItsDefaultsAndPicksFromTheLists)
{
    auto* form = KRExportViewController::controller(environment());
    auto* navigation = new VNNavigationController(form);
    form->setNavigationController(navigation);
    navigation->view();
    EXPECT_EQ(form->outputFormat(), "MP3");
    EXPECT_EQ(form->sampleRate(), "Do Not Resample");
    EXPECT_EQ(form->channels(), "Stereo");
    EXPECT_EQ(form->destination(), "Mail");
    EXPECT_EQ(form->valueForKeyPath("outputFormat").toString(), "MP3");

    form->performAction("selectSampleRate:", nullptr);
    ASSERT_EQ(navigation->viewControllers().size(), 2u);
    auto* list = qobject_cast<VNListViewController*>(navigation->topViewController());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->selectedItemIndex(), 0u);
    EXPECT_EQ(list->items().size(), 9);
    list->didSelectRow(list->tableView(), VNIndexPath { 0, 7 });
    EXPECT_EQ(form->sampleRateValue(), 48000u);
    EXPECT_EQ(form->sampleRate(), "48000 Hz");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(navigation->viewControllers().size(), 1u);

    // Every control has a name, and the buttons trigger the form's actions.
    QWidget* view = form->view();
    auto* exportButton = view->findChild<QPushButton*>("exportButton");
    auto* cancelButton = view->findChild<QPushButton*>("cancelButton");
    ASSERT_TRUE(exportButton && cancelButton);
    EXPECT_FALSE(exportButton->accessibleName().isEmpty());
    EXPECT_EQ(form->exportAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Return));
    bool cancelled = false;
    QObject::connect(form, &KRExportViewController::dismissRequested, [&] { cancelled = true; });
    cancelButton->click();
    EXPECT_TRUE(cancelled);
    delete navigation;
}

// Shown as a dialog, the form has the keyboard at its first row, not at the Cancel button
// made before the rows: Down walks the rows and Return opens the one it is on.
TEST_F(ExportFormTest, TheDialogOpensWithTheKeyboardAtTheFirstRow)
{
    VNViewController host;
    host.view()->resize(1280, 800);
    host.view()->show();
    auto* form = KRExportViewController::controller(environment());
    auto* navigation = new VNNavigationController(form);
    form->setNavigationController(navigation);
    VNFormSheet* sheet = VNFormSheet::present(&host, navigation);
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->focusWidget() != nullptr; }, 30000));
    EXPECT_EQ(sheet->focusWidget(), static_cast<QWidget*>(form->tableView()->cellForRow({ 0, 0 })))
        << "the keyboard is on " << sheet->focusWidget()->metaObject()->className() << " "
        << sheet->focusWidget()->accessibleName().toStdString();
    host.dismissViewController(false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The dials change only what is heard: while one is turned, the form says the export
// keeps the session's own speed and pitch.
TEST_F(ExportFormTest, TheFormSaysTheExportKeepsTheSessionsSpeedAndPitch)
{
    for (bool altered : { false, true }) {
        KRExportViewController::Environment env = environment();
        env.playbackIsAltered = [altered] { return altered; };
        auto* form = KRExportViewController::controller(env);
        auto* note = form->view()->findChild<QLabel*>("playbackRateNote");
        EXPECT_EQ(note != nullptr, altered);
        if (note) {
            EXPECT_TRUE(note->text().contains("session's own speed and pitch"));
        }
        delete form;
    }
}

// A new form starts from the last export's choices; Mail, first or remembered, only where
// the desktop has a mail client.
TEST_F(ExportFormTest, ANewFormRemembersTheLastExportAndNeverOffersMailWithoutAClient)
{
    auto destinationOfANewForm = [this] {
        std::unique_ptr<KRExportViewController> form(KRExportViewController::controller(environment()));
        return form->destination();
    };
    desktop->mailAvailable = false;
    EXPECT_EQ(destinationOfANewForm(), "Documents");

    exportOnce(KRExportViewController::OpenIn, [](KRExportViewController* form) {
        form->setOutputFormatCode(form->possibleOutputFormats()[4].first);
        form->setSampleRateValue(48000);
        form->setChannelCount(1);
    });
    std::unique_ptr<KRExportViewController> next(KRExportViewController::controller(environment()));
    EXPECT_EQ(next->outputFormat(), "WAV (lpcm)");
    EXPECT_EQ(next->sampleRate(), "48000 Hz");
    EXPECT_EQ(next->channels(), "Mono");
    EXPECT_EQ(next->destination(), "Open In...");

    desktop->mailAvailable = true;
    exportOnce(KRExportViewController::Mail);
    EXPECT_EQ(destinationOfANewForm(), "Mail");
    desktop->mailAvailable = false;
    EXPECT_EQ(destinationOfANewForm(), "Documents");
}

// A long render shows how far it is and its Cancel stops it: the partial file goes, the
// progress view and live monitoring come back, and nobody is told of a failure.
TEST_F(ExportFormTest, ARenderShowsItsProgressAndACancelLeavesNothing)
{
    holdRender = true;
    QPointer<KRExportViewController> form = KRExportViewController::controller(environment());
    form->setDestinationValue(KRExportViewController::Documents);
    form->exportAction()->trigger();
    EXPECT_EQ(events, (std::vector<std::string> { "stop", "progress Rendering...", "render", "track" }));
    ASSERT_TRUE(tracked.progress && tracked.cancel);
    EXPECT_DOUBLE_EQ(tracked.progress(), 0.4);
    ASSERT_TRUE(lastRequest);
    EXPECT_TRUE(fs::exists(lastRequest->url));

    tracked.cancel();
    EXPECT_EQ(events.back(), "monitor");
    EXPECT_EQ(events[events.size() - 2], "hide");
    EXPECT_FALSE(fs::exists(lastRequest->url));
    EXPECT_TRUE(alerts.empty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(form.isNull()) << "the form goes once its render ended";
}

// An export started while the takes of the stopped recording are still being saved renders
// once they are in the session, and only then puts its progress view up: the save takes its
// own down when it ends, which would otherwise take the render's along.
TEST_F(ExportFormTest, TheRenderWaitsForTheTakesTheStopSaves)
{
    holdRender = true;
    savingTakes = true;
    QPointer<KRExportViewController> form = KRExportViewController::controller(environment());
    form->setDestinationValue(KRExportViewController::Documents);
    form->exportAction()->trigger();
    // Asked again, the form has looked at the takes once more and still waits.
    ASSERT_TRUE(QTest::qWaitFor([&] { return takesAsked >= 2; }, 30000))
        << "the form never asked again whether the takes were saved";
    EXPECT_EQ(events, (std::vector<std::string> { "stop" }));
    savingTakes = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 4; }, 5000));
    EXPECT_EQ(events, (std::vector<std::string> { "stop", "progress Rendering...", "render", "track" }));
    ASSERT_TRUE(tracked.cancel);
    tracked.cancel();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(form.isNull());
}

TEST_F(ExportFormTest, TwoExportsToDocumentsGetTwoNamesAndReportDone)
{
    session->setTitle("Demo");
    const fs::path first = exportOnce(KRExportViewController::Documents);
    const fs::path second = exportOnce(KRExportViewController::Documents);
    EXPECT_EQ(first, Sandbox::documents() / "Demo.mp3");
    EXPECT_EQ(second, Sandbox::documents() / "Demo 2.mp3");
    std::string bytes;
    ASSERT_TRUE(readWholeFile(second, bytes));
    EXPECT_EQ(bytes, rendered);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].title, "Export Done");
    // Where the file is, as the desktop names it.
    EXPECT_EQ(alerts[1].message.toStdString(),
        "The session was rendered into Demo 2.mp3, in the folder " + Sandbox::documents().string() + ".");
    // The transport stopped, then progress up before the render starts, down and monitoring
    // back before delivery.
    EXPECT_EQ(events,
        (std::vector<std::string> { "stop", "progress Rendering...", "render", "hide", "monitor", "stop",
            "progress Rendering...", "render", "hide", "monitor" }));
    ASSERT_TRUE(lastRequest);
    EXPECT_EQ(lastRequest->sampleRate, 0u);
    EXPECT_EQ(lastRequest->channels, 2u);
}

// The file takes the title as the user typed it, never the folder's identifier or a
// file-safe stem of the title.
TEST_F(ExportFormTest, TheFileIsNamedAfterTheSessionsTitleAsTyped)
{
    const struct {
        std::optional<std::string> title;
        std::string file;
    } cases[] = {
        { std::nullopt, "Untitled.wav" },
        { "", "Untitled 2.wav" },
        { "Übung 1", "Übung 1.wav" },
        { " Take: \"one\" ", " Take: \"one\" .wav" },
        // What no file name holds: a folder separator, control characters.
        { "AC/DC\tlive\n", "AC_DC_live_.wav" },
        { std::string(300, 'x'), std::string(200, 'x') + ".wav" },
        // Cut on a character's first byte, never inside it.
        { std::string(199, 'x') + "Ü", std::string(199, 'x') + ".wav" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        session->setTitle(c.title);
        const fs::path exported = exportOnce(
            KRExportViewController::Documents, [](KRExportViewController* f) { f->setOutputFormatCode(0x57415645); });
        EXPECT_EQ(exported, Sandbox::documents() / c.file);
        std::string bytes;
        EXPECT_TRUE(readWholeFile(Sandbox::documents() / c.file, bytes));
        EXPECT_EQ(bytes, rendered);
    }
    for (const Alert& alert : alerts)
        EXPECT_EQ(alert.title, "Export Done") << alert.message.toStdString();
}

TEST_F(ExportFormTest, FailuresAreReportedAndNeverFollowedByExportDone)
{
    // A move that cannot happen: Documents is a file.
    const fs::path documents = Sandbox::documents();
    fs::remove_all(documents);
    std::ofstream(documents) << "not a folder";
    exportOnce(KRExportViewController::Documents);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Export Failed");
    fs::remove(documents);

    alerts.clear();
    renderError = Error { "NSOSStatusErrorDomain", -1, "Error while writing the tail of output file" };
    exportOnce(KRExportViewController::Documents);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Rendering failed");
    EXPECT_EQ(alerts[0].message, "Error while writing the tail of output file");
    EXPECT_EQ(alerts[0].button, "Dismiss");
    EXPECT_EQ(events.back(), "monitor");
    EXPECT_FALSE(fs::exists(lastRequest->url));

    alerts.clear();
    events.clear();
    renderError.reset();
    desktop->mailAvailable = false;
    exportOnce(KRExportViewController::Mail);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Export Failed");
    EXPECT_TRUE(alerts[0].message.startsWith("No mail program is set up.")) << alerts[0].message.toStdString();
    EXPECT_TRUE(events.empty()) << "nothing is rendered";
}

TEST_F(ExportFormTest, OpenInAndMailHandTheFileToTheDesktop)
{
    const fs::path opened = exportOnce(
        KRExportViewController::OpenIn, [](KRExportViewController* f) { f->setOutputFormatCode(0x57415645); });
    EXPECT_EQ(opened, Sandbox::documents() / "Untitled.wav");
    const fs::path eml = exportOnce(KRExportViewController::Mail);
    EXPECT_EQ(eml.extension(), ".eml");
    const auto calls = desktop->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, RecordingDesktopServices::Kind::OpenFile);
    EXPECT_EQ(calls[0].target, opened.string());
    EXPECT_EQ(calls[1].kind, RecordingDesktopServices::Kind::ComposeMail);
    MainRunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(alerts.empty());

    // The desktop started its opener, which then found no application: told as failed.
    desktop->desktopTakesIt = false;
    exportOnce(KRExportViewController::OpenIn, [](KRExportViewController* f) { f->setOutputFormatCode(0x57415645); });
    exportOnce(KRExportViewController::Mail);
    ASSERT_TRUE(MainRunLoop::main().runUntil([&] { return alerts.size() == 2; }, 10));
    EXPECT_EQ(alerts[0].title, "Open In Failed");
    EXPECT_EQ(alerts[1].title, "Export Failed");
    EXPECT_TRUE(alerts[1].message.contains("mail application could not be started")) << alerts[1].message.toStdString();
    desktop->desktopTakesIt = true;

    // The untitled session's mail, read back by Python's email package.
    const fs::path script = TestSupport::home() / "parse.py";
    std::ofstream(script)
        << "import sys, email, email.policy\n"
           "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
           "print(m['subject'])\n"
           "for p in m.iter_attachments():\n"
           "    print(p.get_filename(), p.get_content_type(), p.get_payload(decode=True).decode())\n"
           "print('SONG' if 'Untitled' in m.get_body(preferencelist=('html',)).get_content() else 'no title in "
           "body')\n";
    std::string output;
    ASSERT_EQ(TestSupport::run("python3 '" + script.string() + "' '" + eml.string() + "'", &output), 0);
    EXPECT_EQ(output, "Checkout Untitled\nUntitled.mp3 audio/mpeg " + rendered + "\nSONG\n");
}
