/*
 * Reads launch options from the environment and the arguments, checks that a graphical session
 * exists, builds the Qt application and then either hands the files to a running instance or
 * becomes the instance that listens. Only after that does it build the model, the screens, the
 * root view controller and the window. It then wires the app delegate to received files, dropped
 * files, visibility changes, termination signals and quitting, and publishes a media-player
 * interface on the session bus that refreshes on model changes. Last, it gives the collected
 * options to the delegate and runs the event loop.
 */
#include "AudioDevice.h"
#include "DesktopServices.h"
#include "KRAppDelegate.h"
#include "KRCommands.h"
#include "KRIdleInhibitor.h"
#include "KRLaunchMessage.h"
#include "KRMainViewController.h"
#include "KRMainWindow.h"
#include "KRMediaPlayer2.h"
#include "KRModel.h"
#include "KRScreenRegistry.h"
#include "KRSessionManager.h"
#include "KRSignalPipe.h"
#include "KRSingleInstance.h"
#include "KRURLHandlingCenter.h"
#include "KRVNLoopHandler.h"
#include "VNAccessibility.h"
#include "VNInterfaceHooks.h"
#include "VNPalette.h"
#include "VNTemporaryFileURL.h"
#include "VNVolumeLevelIndicator.h"

#include <QAction>
#include <QApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build of the application (the tests drive it): libraries we do not own
// keep some allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    // The leak checker reads this at exit: one "leak:" pattern per line, each matched against the
    // module an unreleased allocation came from.
    return "leak:libfontconfig\nleak:libQt6\nleak:libEGL\nleak:libGLX\nleak:libdbus\nleak:libglib\n"
           "leak:libjack\nleak:libasound\nleak:libpulse\nleak:swrast_dri\nleak:libLLVM\nleak:libgallium\n"
           "leak:libsrt\n";
}
#endif

namespace {

// Printed for --help and again after an unknown backend name.
const char* kUsage = "Usage: Tessaro2 [--audio=jack|pulse|alsa|null] [FILE...]\n"
                     "Opens session packages (.vtq), loops (.vnloop), stem archives (.zip) and audio files\n"
                     "(WAV, AIFF, MP3, M4A, MP4, 3GP, AMR, MPEG);\n"
                     "with Tessaro2 already running, hands them to it.\n"
                     "TESSARO2_NULL_INPUT=tone: without a sound card, record a 440 Hz test tone instead of silence.\n";

// Exact, case-sensitive match, so "--audio=Jack" fails; "pulse" and "pulseaudio" give the same
// backend, and on no match `backend` is left as it was.
bool parseBackend(const std::string& name, AudioBackend& backend)
{
    const std::pair<const char*, AudioBackend> names[] = { { "auto", AudioBackend::Automatic },
        { "jack", AudioBackend::Jack }, { "pulse", AudioBackend::PulseAudio },
        { "pulseaudio", AudioBackend::PulseAudio }, { "alsa", AudioBackend::Alsa }, { "null", AudioBackend::Null } };
    for (const auto& [text, value] : names)
        if (name == text) {
            backend = value;
            return true;
        }
    return false;
}

// A non-empty QT_QPA_PLATFORM counts as a display by itself, so a platform named explicitly
// (offscreen, for one) starts without DISPLAY or WAYLAND_DISPLAY.
bool hasDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// Qt ends the process when it cannot reach the display: say so in one line.
void fatalAsOneLine(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Only the first line of a fatal message is shown, and _exit ends the process without running
    // static destructors or atexit handlers; other messages are printed whole.
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "Tessaro2 cannot open its window: %s\n", qPrintable(message.section('\n', 0, 0)));
        _exit(1);
    }
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char** argv)
{
    KRLaunchOptions options;
    QStringList files;
    // The environment is read before the arguments, so a later --audio= argument overrides
    // TESSARO2_AUDIO; an unknown value exits with status 2.
    if (const char* audio = std::getenv("TESSARO2_AUDIO"); audio && *audio && !parseBackend(audio, options.backend)) {
        std::fprintf(stderr, "Tessaro2: TESSARO2_AUDIO=%s is not one of auto, jack, pulse, alsa, null\n", audio);
        return 2;
    }
    // Only the exact text "tone" selects the test tone; any other value keeps the default.
    if (const char* input = std::getenv("TESSARO2_NULL_INPUT"); input && std::strcmp(input, "tone") == 0)
        options.nullInput = NullDeviceInput::TestTone;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Handled before the display check, so help works without a graphical session.
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // rfind at position 0 is a prefix test; substr(8) drops the eight characters of
        // "--audio=".
        if (argument.rfind("--audio=", 0) == 0) {
            if (!parseBackend(argument.substr(8), options.backend)) {
                std::fprintf(stderr, "Tessaro2: unknown audio backend \"%s\"\n%s", argument.substr(8).c_str(), kUsage);
                return 2;
            }
            continue;
        }
        // Qt's own options (-platform, -style ...) are left to Qt.
        if (argument.rfind("-", 0) == 0)
            continue;
        // URLs pass unchanged; paths are made absolute against this process's working directory,
        // so a running instance that receives them can open them from its own directory.
        const bool isURL = argument.find("://") != std::string::npos;
        files.push_back(isURL ? QString::fromStdString(argument)
                              : QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[i])));
    }
    // Checked after the arguments, so usage errors and --help are reported even without a display.
    if (!hasDisplay()) {
        std::fprintf(stderr, "Tessaro2 needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n");
        return 1;
    }
    // The timeline editors draw with OpenGL ES through EGL.
    if (std::getenv("DISPLAY") && !std::getenv("QT_XCB_GL_INTEGRATION"))
        setenv("QT_XCB_GL_INTEGRATION", "xcb_egl", 0);

    // The handler is in place only while QApplication is built, where failing to reach the display
    // is fatal.
    qInstallMessageHandler(fatalAsOneLine);
    QApplication app(argc, argv);
    // nullptr puts back Qt's default handler for the rest of the run.
    qInstallMessageHandler(nullptr);
    QApplication::setApplicationName(QStringLiteral("Tessaro2"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessaro2"));

    // Forwarding comes before any model or audio work, so a second launch only passes its files on
    // and exits with 0.
    KRSingleInstance instance;
    if (instance.forwardToRunningInstance(files))
        return 0;
    // The process listens only once no running instance has taken the files.
    instance.listen();
    // What an earlier run left in the temporary folder when it was quit, crashed or was
    // killed in the middle of an export goes, now that it is known to be over.
    VNClearStaleTemporaryFiles();

    VNPalette::install(VNPalette::desktopContrast());
    KRModel& model = KRModel::sharedModel();
    VNInterfaceHooks::install(model);
    VNAccessibility::install();
    KRScreenRegistry& registry = KRScreenRegistry::shared();
    // Screens are registered before the root controller, which receives the registry.
    registerAllScreens(registry, model);

    auto* root = new KRMainViewController(model, registry);
    VNViewController::setRootViewController(root);
    KRMainWindow window(root);

    KRAppDelegate delegate(
        model, model.sessionManager(), KRURLHandlingCenter::defaultCenter(), model.loopHandler(), registry, root);
    // The window is the connection's context, so the connection goes when the window does; the
    // window is brought forward before each file is opened.
    QObject::connect(&instance, &KRSingleInstance::filesReceived, &window, [&](const QStringList& received) {
        window.showNormal();
        window.raise();
        window.activateWindow();
        for (const QString& file : received)
            delegate.openURL(file.toStdString());
    });
    // Files dropped on the window are opened as those given on the command line are.
    window.setDropHandler([&](const QStringList& dropped) {
        for (const QString& file : dropped)
            delegate.openURL(file.toStdString());
    });
    // When hidden, the delegate resigns first, then meter updates stop and the session is flushed.
    window.setVisibilityHandler([&](bool visible) {
        if (visible) {
            VNVolumeLevelIndicator::enableUpdating();
            delegate.didBecomeActive();
        } else {
            delegate.willResignActive();
            VNVolumeLevelIndicator::disableUpdating();
            delegate.flushSession();
        }
    });
    // A termination signal only closes the window, so the normal quit path and its aboutToQuit
    // flush still run.
    KRSignalPipe signalPipe([&window](int) { window.close(); });
    // Records a successful prepareToQuit so that a later aboutToQuit does not run it again.
    bool flushed = false;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
        if (!flushed)
            flushed = delegate.prepareToQuit();
    });

    // The callbacks let the media-player interface drive and query the application: remote events,
    // playing and paused state, raising and closing the window, the current item and the position.
    KRMediaPlayer2 player({ [root](KRMainViewController::RemoteEvent event) { root->remoteControlReceived(event); },
        [&model] { return model.playing(); },
        [&window] {
            window.showNormal();
            window.raise();
            window.activateWindow();
        },
        [&window] { window.close(); }, [root] { return root->isPaused(); },
        [&model] { return KRMediaPlayer2::itemForSession(model.currentSession().get()); },
        [&model] { return model.currentPosition(); } });
    player.registerOnSessionBus();
    // The player is refreshed only on the call not marked prior, so that it reads the playing
    // state after the change.
    model.addObserverForKey(KRModelPlayingKey, [&player](std::string_view, bool prior) {
        if (!prior)
            player.refresh();
    });
    KRIdleInhibitor idleInhibitor;
    idleInhibitor.followModel(model);
    // A new session, a take or an import changes the item's title or length.
    std::vector<NotificationCenter::Token> playerObservers;
    for (const char* name : { KRModelCurrentSessionDidChangeNotification, KRModelStateDidChangeNotification,
             KRSoundTrackDidAppearNotification })
        playerObservers.push_back(model.notificationCenter().addObserver(
            name, nullptr, [&player](const Notification&) { player.refresh(); }));

    window.show();
    // Command-line files reach the delegate through the launch options.
    for (const QString& file : files)
        options.urls.push_back(file.toStdString());
    options.launchMessageFetcher = KRLaunchMessage::webFetcher();
    // Web pages only (the message comes from outside), and a browser that fails is told.
    options.openLink = [](const std::string& url) { DesktopServices::openWebPage(url); };
    delegate.didFinishLaunching(options);
    return app.exec();
}
