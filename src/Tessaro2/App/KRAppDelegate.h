#pragma once

// The application's launch, lifecycle and opened files.
//
// Launch, in this order: the registered defaults ("autoStartRecording" YES,
// "audioTailOnExport" NO); the delay, reverb and instrument plug-ins; the "file"
// opener; the two global effects "vornak_delay" and "vornak_reverb"; the audio session
// (play and record, a 0.03 s buffer, the device chosen by the options: JACK when a
// server runs, else PulseAudio or ALSA, else the null device); the session graph;
// undo registration off; then the launch session: the last one reopened on a
// background queue under "Initializing session" (a new 44.1 kHz, 16-bit session with
// its "mic" track when there is none or it cannot be opened, and then the user is
// told why), or, at the very first launch, the new-session form when one is
// registered (over the window once the window is on the screen; "HasLaunchedOnce" is
// written only when a first session is current, so a first launch left from the form
// starts with it again), else the same new session. Launch goes on at once: the output is
// published through JACK when a server runs, the launch message is fetched in the
// background and the headphones advice is given. Once the launch session is current,
// undo registration is on again, the undo folder is emptied (never before: the
// session may still need a file parked there) and files opened meanwhile are handled.
//
// Opened files and URLs, in this order of tests: "vnloop" loops go to the loop
// handler; "vtq" session packages are unpacked into a new session folder (in the
// background, under the progress view; the outcome is told when it ends); with a
// current session, "zip" stem archives are unpacked into Documents/"Inbox"/"TrackFiles"
// and imported track by track (the folder goes once they are tracks), and everything else goes to KRURLHandlingCenter
// by its scheme. What arrives before any session is current waits, in order, and is handled as soon as a session is
// current. Extensions compare case-sensitively. A file that cannot be opened is reported; the opened file itself is
// never moved or deleted.
//
// Lifecycle: the session is written to its folder on quit, when the window closes
// and on SIGTERM or SIGINT (the caller routes them to prepareToQuit); a recording
// still running is stopped and its takes saved first. Metering stops while the
// window is minimised and resumes when it is shown again.
//
// Main thread only.

#include "AudioDevice.h"
#include "Error.h"
#include "KRLaunchMessage.h"
#include "NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class KRAudioFileOpener;
class KRMainViewController;
class KRModel;
class KRScreenRegistry;
class KRSessionManager;
class KRSoundSession;
class KRURLHandlingCenter;
class KRVNLoopHandler;

struct KRLaunchOptions {
    // Files and URLs the application was started with, in order.
    std::vector<std::string> urls;
    AudioBackend backend = AudioBackend::Automatic;
    NullDevicePacing nullPacing = NullDevicePacing::RealTime;
    NullDeviceInput nullInput = NullDeviceInput::Silence;
    // How the launch message is fetched; empty: never.
    KRLaunchMessage::Fetcher launchMessageFetcher;
    // Opens a link of the launch message in the desktop's browser.
    std::function<void(const std::string& url)> openLink;
};

class KRAppDelegate : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kHasLaunchedOnceDefault = "HasLaunchedOnce";
    static constexpr const char* kHeadPhoneCheckedDefault = "HeadPhoneChecked";
    static constexpr const char* kStemFolderName = "TrackFiles";

    KRAppDelegate(KRModel& model, KRSessionManager& manager, KRURLHandlingCenter& urlCenter, KRVNLoopHandler& loops,
        KRScreenRegistry& registry, KRMainViewController* root = nullptr, QObject* parent = nullptr);
    ~KRAppDelegate() override;
    // The running application's delegate; null before one exists.
    static KRAppDelegate* shared();

    void didFinishLaunching(const KRLaunchOptions& options);
    // True once the launch session is current (and the undo folder emptied).
    bool isLaunchSessionOpen() const { return m_launchSessionOpen; }

    // Lifecycle.
    void willResignActive();
    void didBecomeActive();
    // Stops a running transport, waits for its takes to be written, then writes the
    // session to its folder. True when everything is on disk.
    bool prepareToQuit();
    bool flushSession();

    // Sorts one opened file path or URL; true when it was taken (handled or kept).
    bool openURL(const std::string& pathOrURL);
    // What waits for a session.
    const std::vector<std::string>& pendingURLs() const { return m_pendingURLs; }
    std::filesystem::path shareTrackFolderPath() const;

    // The headphones advice ("Headphones!"), once; nothing while it cannot be told
    // whether headphones are in use.
    void checkForHeadPhone();
    // Whether headphones are in use; false when it cannot be told.
    static bool isHeadsetPluggedIn();

    // The message of the launch session's open, when it was not the last session.
    const std::string& launchProblem() const { return m_launchProblem; }

signals:
    void launchSessionOpened();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void registerComponents(const KRLaunchOptions& options);
    void configureAudioSession(const KRLaunchOptions& options);
    void reopenLastSession();
    // The new-session form of the first launch, once the window is on the screen.
    void presentFirstLaunchForm();
    void launchSessionIsCurrent();
    void handlePendingURLs();
    bool openPackage(const std::filesystem::path& package);
    bool openStemArchive(const std::filesystem::path& archive);
    void tell(const std::string& text);

    KRModel& m_model;
    KRSessionManager& m_manager;
    KRURLHandlingCenter& m_urlCenter;
    KRVNLoopHandler& m_loops;
    KRScreenRegistry& m_registry;
    KRMainViewController* m_root;
    std::unique_ptr<KRAudioFileOpener> m_fileOpener;
    std::vector<std::string> m_pendingURLs;
    std::vector<NotificationCenter::Token> m_observers;
    QPointer<QWindow> m_formAwaitsWindow;
    bool m_launchSessionOpen = false;
    bool m_undoRegistrationOffForLaunch = false;
    bool m_inLaunchTail = false;
    std::string m_launchProblem;
};
