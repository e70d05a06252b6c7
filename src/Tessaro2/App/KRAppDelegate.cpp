#include "KRAppDelegate.h"

#include "AudioSession.h"
#include "FileURL.h"
#include "GlobalQueue.h"
#include "HeadphoneDetector.h"
#include "KRAudioFileOpener.h"
#include "KRBuiltInComponents.h"
#include "KRMainViewController.h"
#include "KRModel.h"
#include "KRScreenRegistry.h"
#include "KRSessionManager.h"
#include "KRSessionPackage.h"
#include "KRSoundSession.h"
#include "KRTransport.h"
#include "KRURLHandlingCenter.h"
#include "KRUndo.h"
#include "KRVNLoopHandler.h"
#include "Localization.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "Sandbox.h"
#include "UserDefaults.h"
#include "UserInterfaceHooks.h"
#include "VNAudioSession.h"
#include "VNZipArchive.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace {

KRAppDelegate* g_shared = nullptr;

constexpr uint32_t kNewSessionSampleRate = 44100;
constexpr int32_t kNewSessionFormat = 16;
constexpr double kPreferredIOBufferDuration = 0.03;
// How long quitting waits for a recording's takes to reach the disk.
constexpr auto kTakeSaveWait = std::chrono::seconds(60);

std::string extensionOf(const std::string& url)
{
    const auto path = FileURL::pathFromString(url);
    const fs::path p = path ? *path : fs::path(url);
    const std::string ext = p.extension().string();
    return ext.empty() ? std::string() : ext.substr(1);
}

std::string displayName(const std::string& url)
{
    const auto path = FileURL::pathFromString(url);
    return path ? path->filename().string() : url;
}

} // namespace

KRAppDelegate::KRAppDelegate(KRModel& model, KRSessionManager& manager, KRURLHandlingCenter& urlCenter,
    KRVNLoopHandler& loops, KRScreenRegistry& registry, KRMainViewController* root, QObject* parent)
    : QObject(parent)
    , m_model(model)
    , m_manager(manager)
    , m_urlCenter(urlCenter)
    , m_loops(loops)
    , m_registry(registry)
    , m_root(root)
{
    g_shared = this;
    // A session made current by any screen (the new-session form at the first launch
    // among them) lets the files that waited for one in.
    m_observers.push_back(m_model.notificationCenter().addObserver(
        KRModelCurrentSessionDidChangeNotification, nullptr, [this](const Notification&) {
            if (m_inLaunchTail || !m_model.currentSession())
                return;
            if (!m_launchSessionOpen)
                launchSessionIsCurrent();
            else
                handlePendingURLs();
        }));
}

KRAppDelegate::~KRAppDelegate()
{
    for (const auto& token : m_observers)
        m_model.notificationCenter().removeObserver(token);
    if (m_fileOpener)
        m_urlCenter.unregisterURLHandler(m_fileOpener.get());
    if (g_shared == this)
        g_shared = nullptr;
}

KRAppDelegate* KRAppDelegate::shared() { return g_shared; }

void KRAppDelegate::didFinishLaunching(const KRLaunchOptions& options)
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.registerDefaults({ { "autoStartRecording", Value(true) }, { "audioTailOnExport", Value(false) } });
    registerComponents(options);
    configureAudioSession(options);

    if (auto& undo = m_model.undo().undoManager()) {
        undo->disableUndoRegistration();
        m_undoRegistrationOffForLaunch = true;
    }
    m_pendingURLs = options.urls;
    // What a package open killed half way left (unpacked audio, gigabytes of it) goes
    // now, not at the next package open that may never come.
    GlobalQueue::async([] { KRSessionPackage::removeAbandonedWorkFolders(); }, QueuePriority::Background);

    // "Has launched once" is written once the launch session is current: a first launch
    // ended before (quit from the form, a logout) starts with the form again.
    if (defaults.boolForKey(kHasLaunchedOnceDefault) || !m_registry.has(KRScreenName::NewSession)) {
        reopenLastSession();
    } else {
        // The form cannot be cancelled back to a session; it clears the flag.
        m_model.setIsFirstSession(true);
        presentFirstLaunchForm();
    }

    // Other programs hear the output through JACK when a server runs.
    if (AudioDevice::jackServerSampleRate() > 0 && !VNAudioSession::sharedInstance().publish())
        logLine("The output could not be published through JACK");
    KRLaunchMessage::check(options.launchMessageFetcher, options.openLink);
    checkForHeadPhone();
}

void KRAppDelegate::registerComponents(const KRLaunchOptions&)
{
    KRRegisterBuiltInComponents(m_model.unitRegistry());
    m_fileOpener = std::make_unique<KRAudioFileOpener>(m_model);
    if (!m_urlCenter.registerURLHandler("file", m_fileOpener.get()))
        logLine("The \"file\" scheme already has a handler");
}

void KRAppDelegate::configureAudioSession(const KRLaunchOptions& options)
{
    AudioDeviceOptions device = AudioSession::shared().deviceOptions();
    device.backend = options.backend;
    device.nullPacing = options.nullPacing;
    device.nullInput = options.nullInput;
    // A device asked for by name (--audio=jack) that does not open: the stand-in plays and
    // the window says so, rather than nothing playing and nothing said.
    device.standInWhenRefused = true;
    AudioSession::shared().setDeviceOptions(device);
    VNAudioSession& session = VNAudioSession::sharedInstance();
    session.setCategory(kAudioSessionCategoryPlayAndRecord, nullptr);
    session.setActive(true, nullptr);
    Error error;
    if (!AudioSession::shared().setPreferredIOBufferDuration(kPreferredIOBufferDuration, &error))
        logLine(
            "Can't set IO buffer duration to %fms. %s", kPreferredIOBufferDuration * 1000.0, describe(error).c_str());
    if (!m_model.transport())
        m_model.setTransport(std::make_unique<KRTransport>(m_model));
}

void KRAppDelegate::reopenLastSession()
{
    const int shown = UserInterfaceHooks::showProgress(localized("Initializing session"));
    const std::string stored = UserDefaults::standard().stringForKey(KRLastSessionURLDefault);
    struct Opened {
        std::shared_ptr<KRSoundSession> session;
        bool isNew = false;
        std::string problem;
    };
    auto work = [this, stored] {
        Opened opened;
        if (!stored.empty()) {
            Error error;
            const auto path = FileURL::pathFromString(stored);
            // Files the session lacks are told by the manager, naming them.
            opened.session = path ? m_manager.openSessionAtURL(*path, &error) : nullptr;
            if (!opened.session)
                opened.problem = formatString(localized("The last session (%s) could not be opened: %s").c_str(),
                    path ? path->filename().c_str() : stored.c_str(), error.description.c_str());
        }
        if (!opened.session) {
            opened.session = m_manager.createSessionWithSampleRate(kNewSessionSampleRate, kNewSessionFormat);
            opened.isNew = true;
        }
        return opened;
    };
    GlobalQueue::asyncThenMain(
        std::move(work),
        [this, shown](Opened opened) {
            m_inLaunchTail = true;
            if (opened.session) {
                m_model.setCurrentSession(opened.session);
                if (opened.isNew)
                    m_manager.addDefaultTrack();
            } else {
                opened.problem = localized("No session could be made: the Documents folder cannot be written.");
            }
            m_launchProblem = opened.problem;
            m_inLaunchTail = false;
            m_model.notificationCenter().post(KRNewSessionCreatedNotification, this);
            UserInterfaceHooks::hideProgress(shown);
            if (!m_launchProblem.empty()) {
                logLine("%s", m_launchProblem.c_str());
                tell(m_launchProblem);
            }
            if (m_model.currentSession())
                launchSessionIsCurrent();
        },
        QueuePriority::Background);
}

void KRAppDelegate::presentFirstLaunchForm()
{
    // Over the window where the desktop has put it: presented while the window is still on
    // its way to the screen, the form would be placed over where the window was asked for
    // (on a large screen, beside it).
    QWidget* window = m_root && m_root->isViewLoaded() ? m_root->view()->window() : nullptr;
    QWindow* handle = window && window->isVisible() ? window->windowHandle() : nullptr;
    if (handle && !handle->isExposed()) {
        m_formAwaitsWindow = handle;
        handle->installEventFilter(this);
        return;
    }
    m_registry.present(KRScreenName::NewSession, {});
}

bool KRAppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_formAwaitsWindow && event->type() == QEvent::Expose && m_formAwaitsWindow->isExposed()) {
        watched->removeEventFilter(this);
        m_formAwaitsWindow = nullptr;
        // Once the window has handled its exposure (and with it, where it is).
        QTimer::singleShot(0, this, [this] {
            if (!m_model.currentSession())
                m_registry.present(KRScreenName::NewSession, {});
        });
    }
    return QObject::eventFilter(watched, event);
}

void KRAppDelegate::launchSessionIsCurrent()
{
    if (!m_launchSessionOpen) {
        m_launchSessionOpen = true;
        UserDefaults& defaults = UserDefaults::standard();
        if (!defaults.boolForKey(kHasLaunchedOnceDefault)) {
            defaults.setBool(kHasLaunchedOnceDefault, true);
            defaults.synchronize();
        }
        if (m_undoRegistrationOffForLaunch) {
            m_undoRegistrationOffForLaunch = false;
            if (auto& undo = m_model.undo().undoManager())
                undo->enableUndoRegistration();
        }
        // Only now: opening the session may have brought back files parked there.
        KRUndo::createUndoFolder();
        emit launchSessionOpened();
    }
    handlePendingURLs();
}

void KRAppDelegate::handlePendingURLs()
{
    std::vector<std::string> pending;
    pending.swap(m_pendingURLs);
    for (const std::string& url : pending)
        openURL(url);
}

void KRAppDelegate::tell(const std::string& text)
{
    if (m_root)
        m_root->setMessage(QString::fromStdString(text));
    else
        UserInterfaceHooks::showMessage(kProductName, text, localized("OK"));
}

bool KRAppDelegate::openURL(const std::string& pathOrURL)
{
    if (pathOrURL.empty())
        return false;
    // A plain path from the command line becomes a file URL; anything with a scheme stays.
    std::string url = pathOrURL;
    if (KRURLHandlingCenter::schemeOfURL(pathOrURL).empty() || pathOrURL.find("://") == std::string::npos) {
        std::error_code ec;
        url = FileURL::absoluteString(fs::absolute(pathOrURL, ec));
    }
    const std::string extension = extensionOf(url);
    const bool hasSession = m_model.currentSession() != nullptr && m_launchSessionOpen;
    const auto path = FileURL::pathFromString(url);

    if (extension == KRVNLoopHandler::kLoopExtension) {
        if (hasSession)
            m_loops.handleOpenURL(url);
        else
            m_pendingURLs.push_back(url);
        return true;
    }
    if (extension == "vtq")
        return path && openPackage(*path);
    if (!hasSession) {
        m_pendingURLs.push_back(url);
        return true;
    }
    if (extension == "zip")
        return path && openStemArchive(*path);
    if (m_urlCenter.handleOpenURL(url))
        return true;
    UserInterfaceHooks::showError(Error::cocoa(-2,
        formatString(localized("%s cannot be opened: it is not a file %s reads.").c_str(), displayName(url).c_str(),
            kProductName)));
    return false;
}

bool KRAppDelegate::openPackage(const fs::path& package)
{
    // Unpacked off the main thread: a package of gigabytes takes its time.
    const int shown = UserInterfaceHooks::showProgress(localized("Importing Media..."));
    struct Opened {
        bool ok = false;
        Error error;
        fs::path folder;
        KRUnavailableFiles lacking;
    };
    GlobalQueue::asyncThenMain(
        [package, &manager = m_manager] {
            Opened opened;
            opened.ok = KRSessionPackage::open(package, manager, &opened.folder, &opened.error);
            if (opened.ok)
                opened.lacking = KRSessionManager::unavailableSegmentFiles(opened.folder);
            return opened;
        },
        [shown](Opened opened) {
            UserInterfaceHooks::hideProgress(shown);
            if (!opened.ok) {
                logLine("%s", describe(opened.error).c_str());
                UserInterfaceHooks::showError(opened.error);
                return;
            }
            std::string message = localized("Project is saved.You can open it from documents!");
            if (!opened.lacking.empty())
                message += "\n\n" + opened.lacking.message(opened.folder);
            UserInterfaceHooks::showMessage(localized("Saved"), message, localized("OK"));
        });
    return true;
}

// Inside the Documents folder's "Inbox", where the system keeps copies of its own: the
// import removes the unpacked stems once they are tracks, as it never removes a user's file.
fs::path KRAppDelegate::shareTrackFolderPath() const { return Sandbox::documents() / "Inbox" / kStemFolderName; }

bool KRAppDelegate::openStemArchive(const fs::path& archive)
{
    const fs::path folder = shareTrackFolderPath();
    // The folder is ours: what an earlier import left there is not the user's.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    Error error;
    if (!VNZipArchive::unzip(archive, folder, &error)) {
        logLine("%s", describe(error).c_str());
        UserInterfaceHooks::showError(error);
        return false;
    }
    // The stems lie in a folder of ours; the user knows them as the archive's.
    return m_urlCenter.handleOpenURLFromDrumlet(FileURL::absoluteString(folder), archive.filename().string());
}

void KRAppDelegate::willResignActive() { m_model.setMeteringEnabled(false); }

void KRAppDelegate::didBecomeActive() { m_model.setMeteringEnabled(true); }

bool KRAppDelegate::flushSession()
{
    const auto& session = m_model.currentSession();
    if (!session || m_model.playing() || m_model.isSavingTakes())
        return false;
    Error error;
    if (!m_manager.flushSession(*session, &error)) {
        logLine("The session could not be written: %s", describe(error).c_str());
        return false;
    }
    return true;
}

bool KRAppDelegate::prepareToQuit()
{
    if (m_model.playing() || m_model.recording())
        m_model.stop();
    // Takes are written in the background and added on the main queue: let both run.
    const auto deadline = std::chrono::steady_clock::now() + kTakeSaveWait;
    while (m_model.isSavingTakes() && std::chrono::steady_clock::now() < deadline) {
        MainRunLoop::main().runPending();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_model.stopLiveMonitoring();
    return flushSession();
}

bool KRAppDelegate::isHeadsetPluggedIn() { return HeadphoneDetector::headphonesInUse().value_or(false); }

void KRAppDelegate::checkForHeadPhone()
{
    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.boolForKey(kHeadPhoneCheckedDefault))
        return;
    const std::optional<bool> headphones = HeadphoneDetector::headphonesInUse();
    // Without an answer the advice waits for a launch that can tell.
    if (!headphones)
        return;
    if (!*headphones)
        UserInterfaceHooks::showMessage(
            localized("Headphones!"), localized("Use headphones to prevent audio feedback."), localized("OK"));
    defaults.setBool(kHeadPhoneCheckedDefault, true);
    defaults.synchronize();
}
