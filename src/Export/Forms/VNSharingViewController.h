#pragma once

// The sharing overlay: a dark rounded box with a label, a progress bar, a spinner and
// a Cancel button, laid over the root screen while one flow shares the current
// session, and gone when it ends.
//
//   Flow        name          what it does
//   Facebook    "facebook"    renders CAF, makes the still-image video, saves it in
//                             the user's videos folder and opens the share page
//   YouTube     "youtube"     renders CAF, makes the video, signs in, uploads it
//   SoundCloud  "soundcloud"  renders MP3, signs in, asks title, visibility and tags
//                             (KRSoundCloudShareViewController), uploads it
//   Message     "message"     renders MP3 and hands a mail with it to the mail client
//   Open In     "package"     zips the session into "<title>.vtq", saves it in
//                             Documents under a free name and shows it in the file manager
//   Producer    "producer"    mails the package to the production service, or an MP3
//                             mix when the package is above 20 MiB
//
// Presenting: KRScreenRegistry's KRScreenName::Share (registered by the export screens)
// takes a KRScreenContext whose `name` is one of the names above, to run that flow at
// once, or empty (or unknown), to let the user choose from the "Share Song" sheet,
// shown at `anchor` when given, else over the root screen. Nothing else of the
// context is read. The producer flow asks the user to confirm the paid service first.
//
// The end: every flow tells its delegate exactly once, with no error on success and
// with the error of the step that failed otherwise: -50 (Cocoa) for a render, -51 for
// the SoundCloud sign-in, the encoder's, the uploader's or the delivery's own error,
// "Cancel by User" (domain "error", code 0) when the user cancelled. The overlay's view
// has left its superview by then, and every temporary file the flow made (renders,
// videos, the package's work folder) is removed; a mail handed to the mail client keeps
// its .eml, which carries the attachment. A step's completion that arrives after the
// end only cleans up what it made. Every render stops the transport and live
// monitoring first and restarts live monitoring when it completes, whatever the flow's
// state.
//
// Each flow is a VNShareFlow (VNShareFlow.h); the overlay is their one Host.
//
// Threads: main thread only. The package flows set the fallback title "song" and flush
// the session on the main thread, then copy and zip the session folder on the serial
// queue "VNPackageShare", and come back to the main thread; a failed copy fails
// the flow. Renders, encodes and uploads run where their classes run them.
//
// Cancel (the button or Escape) is offered while the flow waits for the user or the
// network: the sign-in and the upload. Renders, encodes and packaging are not
// interruptible; the button says so while they run.

#include "Uploader.h"
#include "VNShareFlow.h"
#include "VNViewController.h"

#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KRModel;
class KRSoundSession;
class QAction;
class Timer;
class QLabel;
class QProgressBar;
class QPushButton;
class VNActivityIndicator;
class VNSharingViewController;

class VNSharingViewControllerDelegate {
public:
    virtual ~VNSharingViewControllerDelegate() = default;
    // Once per flow, on the main thread. The delegate may destroy the overlay (deleteLater).
    virtual void sharingViewControllerDidEndSharingWithError(
        VNSharingViewController* controller, std::optional<Error> error)
        = 0;
};

class VNSharingViewController : public VNViewController, private VNShareFlow::Host, private UploaderDelegate {
    Q_OBJECT
public:
    using Flow = VNShareFlow::Kind;
    static std::optional<Flow> flowNamed(std::string_view name);
    static const char* nameOfFlow(Flow flow);

    using RenderRequest = VNShareFlow::RenderRequest;
    using RenderCompletion = VNShareFlow::RenderCompletion;
    using RenderControl = VNShareFlow::RenderControl;
    using SoundCloudShare = VNShareFlow::SoundCloudShare;
    using SoundCloudShareCompletion = VNShareFlow::SoundCloudShareCompletion;
    using Environment = VNShareFlow::Environment;
    // The given model, the session renderer, the video encoder, the services, alerts and
    // xdg-open.
    static Environment defaultEnvironment(KRModel& model);

    // With no environment: give it one (setEnvironment) before start.
    explicit VNSharingViewController(QObject* parent = nullptr);
    ~VNSharingViewController() override;
    void setEnvironment(Environment environment) { m_environment = std::move(environment); }

    VNSharingViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(VNSharingViewControllerDelegate* delegate) { m_delegate = delegate; }
    // The screen the overlay lies over and presents the share screen from.
    VNViewController* rootController() const { return m_rootController; }
    void setRootController(VNViewController* controller) { m_rootController = controller; }

    // Lays the overlay's view over the root controller's view and starts the flow. One
    // flow per overlay; a second start is ignored.
    void start(Flow flow);
    void shareOnFacebook() { start(Flow::Facebook); }
    void shareOnYoutube() { start(Flow::YouTube); }
    void shareOnSoundCloud() { start(Flow::SoundCloud); }
    void shareAudioFileInMessage() { start(Flow::Message); }
    void exportSession() { start(Flow::OpenIn); }
    void exportSessionForVessickProducer() { start(Flow::Producer); }

    // What the box shows.
    void startProcessing() override;
    void stopProcessing() override;
    void setProcessingProgress(double progress) override;
    QString progressText() const;
    double progress() const;
    bool isProgressBarVisible() const;
    bool isSpinning() const;
    QAction* cancelAction() const { return m_cancelAction; }

    bool hasEnded() const override { return m_ended; }
    // Where the last Open In put the package, or the mail made by a mail flow.
    const std::filesystem::path& lastDelivery() const { return m_lastDelivery; }

    // The root screen's share command: the sheet (or the flow the context names), then
    // an overlay over the root screen; a failed share ends with "Sharing failed". A
    // service without its client id is offered disabled in the sheet, saying what is
    // missing.
    static void presentShare(KRModel& model, const std::string& flowName, QWidget* anchor);
    // The same without the sheet, with the given environment (tests).
    static VNSharingViewController* runFlow(Flow flow, VNViewController* root, Environment environment);

protected:
    QWidget* loadView() override;

private:
    using Step = VNShareFlow::Step;

    // VNShareFlow::Host
    const Environment& environment() const override { return m_environment; }
    void end(std::optional<Error> error) override;
    void endCancelledByUser() override;
    void setStatusText(const QString& text) override;
    void setStep(Step step) override;
    void setOverlayVisible(bool visible) override;
    void renderSession(uint32_t format, const std::string& extension, std::function<void(std::filesystem::path)> done,
        std::function<void(std::optional<Error>)> failed) override;
    std::filesystem::path temporaryFile(const std::string& extension) override;
    void removeWhenEnded(std::filesystem::path path) override;
    void upload(std::shared_ptr<Uploader> uploader) override;
    void setLastDelivery(std::filesystem::path delivery) override { m_lastDelivery = std::move(delivery); }

    void uploaderDidEndUploadingWithError(Uploader* uploader, std::optional<Error> error) override;
    void uploaderHasDeliveredByteCount(Uploader* uploader, uint64_t delivered, uint64_t total) override;

    void cancel();
    void removeTemporaryFiles();

    Environment m_environment;
    VNSharingViewControllerDelegate* m_delegate = nullptr;
    QPointer<VNViewController> m_rootController;
    std::unique_ptr<VNShareFlow> m_flow;
    bool m_ended = false;
    bool m_cancelledByUser = false;
    Step m_step = Step::Idle;
    std::shared_ptr<Uploader> m_uploader;
    std::vector<std::filesystem::path> m_temporaryFiles;
    std::filesystem::path m_lastDelivery;

    QPointer<QLabel> m_progressLabel;
    QPointer<QWidget> m_blackRectView;
    QPointer<QProgressBar> m_progressIndicator;
    QPointer<VNActivityIndicator> m_activityView;
    QPointer<QPushButton> m_cancelButton;
    // The render under way: its share done shows in the bar, and Cancel stops it.
    RenderControl m_render;
    bool m_rendering = false;
    std::shared_ptr<Timer> m_renderTimer;
    QAction* m_cancelAction = nullptr;
};
