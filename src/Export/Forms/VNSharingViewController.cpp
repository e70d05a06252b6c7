/*
 * Runs one share as an overlay over the root screen: it starts a flow, has its service checked,
 * then serves as the flow's Host, showing progress, rendering, uploading and finally ending the
 * share. Control goes from presentShare or runFlow to start, then checkService, then the flow's
 * start; a share ends through end, which runs its body only once, cancels any uploader or render,
 * removes temporary files, detaches the view and tells the delegate. The flow and the overlay
 * share m_step, m_rendering, m_render, m_uploader, m_temporaryFiles and m_ended, and late
 * completions hold a QPointer and check m_ended before touching them. defaultEnvironment wires in
 * the real model, renderer, encoder, uploaders and SoundCloud screen; tests can pass their own.
 */
#include "VNSharingViewController.h"

#include "GlobalQueue.h"
#include "KRExportViewController.h"
#include "KRModel.h"
#include "KRServiceCredentials.h"
#include "KRSoundCloudShareViewController.h"
#include "KRSoundSession.h"
#include "Log.h"
#include "Sandbox.h"
#include "VNActivityIndicator.h"
#include "VNBlockActionSheet.h"
#include "VNBlockAlertView.h"
#include "VNFormSheet.h"
#include "VNInputShield.h"
#include "VNKeyboard.h"
#include "VNLayerStyle.h"
#include "VNTemporaryFileURL.h"
#include "VideoTrackEncoder.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace fs = std::filesystem;

namespace {

// Resolution of the progress bar: a fraction of 0.4567 becomes step 457 of 1000.
constexpr int kProgressSteps = 1000;

// Pairs a flow with its name for logs and for flowNamed; kFlowNames lists each flow once, so the
// lookups in both directions agree.
struct FlowName {
    VNSharingViewController::Flow flow;
    const char* name;
};
// The online service a flow needs set up, if any.
std::optional<KRService> serviceOfFlow(VNSharingViewController::Flow flow)
{
    // Only YouTube and SoundCloud have credentials to check; every other flow gets no service and
    // so no check.
    switch (flow) {
    case VNSharingViewController::Flow::YouTube:
        return KRService::YouTube;
    case VNSharingViewController::Flow::SoundCloud:
        return KRService::SoundCloud;
    default:
        return std::nullopt;
    }
}

constexpr FlowName kFlowNames[] = { { VNSharingViewController::Flow::Facebook, "facebook" },
    { VNSharingViewController::Flow::YouTube, "youtube" }, { VNSharingViewController::Flow::SoundCloud, "soundcloud" },
    { VNSharingViewController::Flow::Message, "message" }, { VNSharingViewController::Flow::OpenIn, "package" },
    { VNSharingViewController::Flow::Producer, "producer" } };

// The picture of the shared video, 8-bit BGRA.
std::optional<StillImage> sharingVideoFrame()
{
    // A missing or unreadable picture gives no frame, and encodeVideo then fails the share before
    // any encoding starts.
    QImage image(QString::fromStdString(Sandbox::resource("Export/SharingVideoFrame.jpg").string()));
    if (image.isNull())
        return std::nullopt;
    // Converted first so that each scanline holds one QRgb per pixel, whatever format the file was
    // decoded to.
    image = image.convertToFormat(QImage::Format_ARGB32);
    StillImage still;
    still.width = image.width();
    still.height = image.height();
    // Tightly packed, four bytes per pixel: a 640×360 frame needs 921600 bytes.
    still.bgra.resize(size_t(still.width) * size_t(still.height) * 4);
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Row-major: pixel (x, y) starts at byte (y × width + x) × 4, and the QRgb channels
            // are written out as blue, green, red, alpha.
            uint8_t* px = &still.bgra[(size_t(y) * size_t(still.width) + size_t(x)) * 4];
            px[0] = uint8_t(qBlue(line[x]));
            px[1] = uint8_t(qGreen(line[x]));
            px[2] = uint8_t(qRed(line[x]));
            px[3] = uint8_t(qAlpha(line[x]));
        }
    }
    return still;
}

// The dark box with its corners rounded.
class BlackRectView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        VNLayerStyle::fillRounded(painter, rect(), 16, QColor(0, 0, 0, 220));
    }
};

// The overlay's view: it covers its superview, follows its size, dims what lies
// beneath and keeps the user's input from it; Escape cancels.
class SharingOverlayView : public QWidget {
public:
    SharingOverlayView(QWidget* box, QAction* cancel)
        : m_box(box)
        , m_cancel(cancel)
        , m_shield(new VNInputShield(this))
    {
        // No mouse event propagates to the parent, and strong focus lets the overlay take the key
        // presses that Escape and Tab handling need.
        setAttribute(Qt::WA_NoMousePropagation);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    bool event(QEvent* event) override
    {
        // Follows reparenting: the filter moves from the old parent to the new one, and the
        // overlay takes the new parent's whole rect at once.
        if (event->type() == QEvent::ParentChange) {
            if (m_host)
                m_host->removeEventFilter(this);
            m_host = parentWidget();
            if (m_host) {
                m_host->installEventFilter(this);
                setGeometry(m_host->rect());
            }
        }
        // Input is kept from what lies beneath exactly while the overlay lies over it.
        if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show || event->type() == QEvent::Hide)
            m_shield->setActive(m_host != nullptr && !isHidden());
        // Escape is consumed even when cancelling is disabled, so it never reaches what lies
        // beneath; it only triggers the action when the current step allows a cancel.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            if (m_cancel->isEnabled())
                m_cancel->trigger();
            return true;
        }
        // Tab and Backtab go to QWidget before the shield's check swallows the rest of the user's
        // input.
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Tab || key == Qt::Key_Backtab)
                return QWidget::event(event); // the focus moves on to the Cancel button
        }
        // Whatever VNInputShield counts as user input is accepted and stopped here, so it goes no
        // further.
        if (VNInputShield::isUserInput(event)) {
            event->accept();
            return true;
        }
        return QWidget::event(event);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only the host's resizes are followed; returning false leaves every event to its own
        // target.
        if (watched == m_host && event->type() == QEvent::Resize)
            setGeometry(m_host->rect());
        return false;
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0, 0, 0, 70));
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // Centres the fixed-size box on each resize: an 800×600 overlay puts the 320×170 box at
        // (240, 215).
        m_box->move((width() - m_box->width()) / 2, (height() - m_box->height()) / 2);
    }

private:
    QWidget* m_box;
    QAction* m_cancel;
    VNInputShield* m_shield;
    QPointer<QWidget> m_host;
};

// The root screen's side of a share: removes the overlay when the flow ends and says
// why when it failed (a cancel the user asked for is no failure to report).
class RootShareDelegate : public QObject, public VNSharingViewControllerDelegate {
public:
    // Parented to the overlay, so it is deleted with it; it reads the overlay's m_cancelledByUser
    // through the pointer, which stays valid for as long as the delegate lives.
    RootShareDelegate(VNSharingViewController* overlay,
        std::function<void(const QString&, const QString&, const QString&)> alert, const bool* cancelledByUser)
        : QObject(overlay)
        , m_alert(std::move(alert))
        , m_cancelledByUser(cancelledByUser)
    {
    }
    void sharingViewControllerDidEndSharingWithError(
        VNSharingViewController* overlay, std::optional<Error> error) override
    {
        // Only a failure the user did not ask for, with an alert function to show it, raises an
        // alert. deleteLater lets the overlay's own end call return before the overlay goes.
        if (error && !*m_cancelledByUser && m_alert)
            m_alert(QObject::tr("Sharing failed"), QString::fromStdString(error->description), QObject::tr("OK"));
        overlay->deleteLater();
    }

private:
    std::function<void(const QString&, const QString&, const QString&)> m_alert;
    const bool* m_cancelledByUser;
};

} // namespace

// ---- the flows' names ----------------------------------------------------------------------

std::optional<VNSharingViewController::Flow> VNSharingViewController::flowNamed(std::string_view name)
{
    // Linear search over the six entries; an unknown name gives nullopt.
    for (const FlowName& entry : kFlowNames)
        if (name == entry.name)
            return entry.flow;
    return std::nullopt;
}

const char* VNSharingViewController::nameOfFlow(Flow flow)
{
    for (const FlowName& entry : kFlowNames)
        if (entry.flow == flow)
            return entry.name;
    // A flow missing from the table logs as an empty name.
    return "";
}

// ---- environment -----------------------------------------------------------------------------

VNSharingViewController::Environment VNSharingViewController::defaultEnvironment(KRModel& model)
{
    // The model, the renderer, alerts and the desktop as the export form reaches them.
    const KRExportViewController::Environment exporting = KRExportViewController::defaultEnvironment(model);
    // Fields not taken from the export environment are filled in below.
    Environment environment;
    environment.currentSession = exporting.currentSession;
    environment.stopTransportAndLiveMonitoring = exporting.stopTransportAndLiveMonitoring;
    environment.startLiveMonitoring = exporting.startLiveMonitoring;
    environment.render = exporting.render;
    environment.alert = exporting.alert;
    environment.desktop = exporting.desktop;
    // Captures the model by reference, so the environment must not outlive the model.
    environment.flushSession
        = [&model](KRSoundSession& session, Error* error) { return model.saveSession(session, error); };
    // Each call reads the frame picture again; the encoder gets the source and the destination
    // before encoding and reports through the flow's progress and completion.
    environment.encodeVideo
        = [](fs::path source, fs::path destination, VNEncoder::Progress progress, VNEncoder::Completion completion) {
              std::optional<StillImage> frame = sharingVideoFrame();
              if (!frame) {
                  completion(Error::cocoa(-50, "The picture of the shared video could not be read"));
                  return;
              }
              auto encoder = VideoTrackEncoder::initWithFrameImage(std::move(*frame));
              encoder->setSourceURL(std::move(source));
              encoder->setDestinationURL(std::move(destination));
              encoder->encodeWithProgress(std::move(progress), std::move(completion));
          };
    // Only the three media flows get an uploader; any other flow gets null.
    environment.makeUploader = [](Flow flow, fs::path file) -> std::shared_ptr<Uploader> {
        switch (flow) {
        case Flow::Facebook:
            return FacebookUploader::create(std::move(file));
        case Flow::YouTube:
            return YouTubeUploader::create(std::move(file));
        case Flow::SoundCloud:
            return SoundCloudUploader::create(std::move(file));
        default:
            return nullptr;
        }
    };
    environment.soundCloudLogin
        = [](SoundCloudService::Completion completion) { return SoundCloudService::sharedService().login(completion); };
    environment.cancelSoundCloudLogin = [] { SoundCloudService::sharedService().cancelLogin(); };
    // The share screen on show, which the flow dismisses when the share ends first.
    auto shown = std::make_shared<QPointer<KRSoundCloudShareViewController>>();
    // Without a root screen the proposal is answered at once as cancelled.
    environment.presentSoundCloudShare = [shown](SoundCloudShare proposal, SoundCloudShareCompletion completion) {
        VNViewController* root = VNViewController::rootViewController();
        if (!root) {
            completion(std::nullopt);
            return;
        }
        // The screen carries the completion; its dismissRequested signal dismisses it with
        // animation.
        auto* screen = new KRSoundCloudShareViewController(std::move(proposal), std::move(completion));
        QObject::connect(screen, &KRSoundCloudShareViewController::dismissRequested, screen,
            [screen] { screen->dismissViewController(true); });
        *shown = screen;
        QPointer<KRSoundCloudShareViewController> form(screen);
        // The form sheet's two callbacks map to Share, only while its action is enabled, and to
        // cancel, each checking first that the screen still exists.
        VNFormSheet::present(root->topMostController(), screen,
            { [form] {
                 if (form && form->shareAction()->isEnabled())
                     form->shareAction()->trigger();
             },
                [form] {
                    if (form)
                        form->cancel();
                } });
    };
    // Cancelling the screen answers its completion with none, so the flow sees the same result as
    // the user pressing Cancel; with no screen shown nothing happens.
    environment.dismissSoundCloudShare = [shown] {
        if (*shown)
            (*shown)->cancel();
    };
    // A flow without a service is answered at once, synchronously, with no error.
    environment.checkService = [](Flow flow, std::function<void(std::optional<Error>)> done) {
        const std::optional<KRService> service = serviceOfFlow(flow);
        if (!service) {
            done(std::nullopt);
            return;
        }
        // The secret comes from the desktop's secret store: a round trip off the main thread.
        GlobalQueue::asyncThenMain(
            [service] { return KRServiceCredentials::check(*service, *TokenStore::shared()); }, std::move(done));
    };
    // A file whose size cannot be read counts as 0 bytes.
    environment.fileSize = [](const fs::path& file) -> uint64_t {
        std::error_code ec;
        const uintmax_t size = fs::file_size(file, ec);
        return ec ? 0 : uint64_t(size);
    };
    environment.documents = Sandbox::documents();
    return environment;
}

// ---- the overlay -----------------------------------------------------------------------------

VNSharingViewController::VNSharingViewController(QObject* parent)
    : VNViewController(parent)
    , m_cancelAction(new QAction(tr("Cancel"), this))
{
    setTitle(tr("Sharing"));
    m_cancelAction->setObjectName("cancelSharingAction");
    // Escape also reaches the action through SharingOverlayView, which triggers it only while it
    // is enabled.
    m_cancelAction->setShortcut(QKeySequence(Qt::Key_Escape));
    // Disabled until setStep reaches a cancellable step.
    m_cancelAction->setEnabled(false);
    // Escape, the button and the shortcut all come here, and cancel checks the step again.
    connect(m_cancelAction, &QAction::triggered, this, [this] { cancel(); });
}

VNSharingViewController::~VNSharingViewController()
{
    // An overlay let go in the middle of a flow takes its sign-in and upload with it;
    // its delegate is not told any more.
    m_delegate = nullptr;
    // end still calls shareEnded, stops the uploader and the render and removes temporary files;
    // with the delegate cleared nobody is told. After a share that already ended, it does nothing.
    end(VNShareFlow::cancelError());
}

QWidget* VNSharingViewController::loadView()
{
    auto* box = new BlackRectView;
    box->setObjectName("sharingBox");
    // A fixed size lets SharingOverlayView centre the box by arithmetic alone.
    box->setFixedSize(320, 170);
    VNLayerStyle::setShadow(box, Qt::black, 0.5, 4, QPointF(0, 3));
    auto* overlay = new SharingOverlayView(box, m_cancelAction);
    overlay->setObjectName("sharingOverlay");
    overlay->setAccessibleName(tr("Sharing"));
    // A place of its own over the window while a flow runs.
    VNKeyboard::makeScope(overlay);
    box->setParent(overlay);

    m_blackRectView = box;
    m_progressLabel = new QLabel(box);
    m_progressLabel->setObjectName("sharingStatusLabel");
    m_progressLabel->setAccessibleName(tr("Sharing status"));
    m_progressLabel->setAlignment(Qt::AlignCenter);
    m_progressLabel->setWordWrap(true);
    QPalette palette = m_progressLabel->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    m_progressLabel->setPalette(palette);
    m_progressIndicator = new QProgressBar(box);
    m_progressIndicator->setObjectName("sharingProgressBar");
    m_progressIndicator->setAccessibleName(tr("Sharing progress"));
    // The bar counts in kProgressSteps, so fractions show to a thousandth.
    m_progressIndicator->setRange(0, kProgressSteps);
    m_progressIndicator->setTextVisible(false);
    m_progressIndicator->setFixedHeight(10);
    m_activityView = new VNActivityIndicator(box);
    m_activityView->setObjectName("sharingActivityIndicator");
    m_activityView->setAccessibleName(tr("Working"));
    m_activityView->setFixedSize(m_activityView->sizeHint());
    m_cancelButton = new QPushButton(m_cancelAction->text(), box);
    m_cancelButton->setObjectName("cancelSharingButton");
    m_cancelButton->setAccessibleName(tr("Cancel sharing"));
    connect(m_cancelButton, &QPushButton::clicked, m_cancelAction, &QAction::trigger);

    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(20, 16, 20, 14);
    layout->addWidget(m_activityView, 0, Qt::AlignHCenter);
    layout->addWidget(m_progressIndicator);
    layout->addWidget(m_progressLabel, 1);
    layout->addWidget(m_cancelButton, 0, Qt::AlignHCenter);
    // Hidden at first: the spinner shows until real progress arrives.
    m_progressIndicator->hide();
    // Applies the current step, so the button's enabled state and tooltip match the action from
    // the first show.
    setStep(m_step);
    return overlay;
}

void VNSharingViewController::startProcessing()
{
    // view() loads the widgets on first use, so processing can start before the overlay has a
    // parent.
    view();
    m_progressLabel->setText(tr("Please wait while processing"));
    m_progressIndicator->setValue(0);
    m_progressIndicator->hide();
    m_activityView->show();
    m_activityView->startAnimating();
}

void VNSharingViewController::stopProcessing()
{
    // An overlay never loaded, or already detached by end, has nothing to stop.
    if (!isViewLoaded() || !view()->parentWidget())
        return;
    m_activityView->stopAnimating();
    // A full bar replaces the spinner to show that the work is done.
    m_progressIndicator->setValue(kProgressSteps);
    m_progressIndicator->show();
}

void VNSharingViewController::setProcessingProgress(double progress)
{
    view();
    // Clamped to 0..1 and rounded: 0.4567 gives int(456.7 + 0.5) = 457, and 1.3 gives 1000.
    m_progressIndicator->setValue(int(std::clamp(progress, 0.0, 1.0) * kProgressSteps + 0.5));
    // The first real progress swaps the spinner for the bar.
    if (m_activityView->isAnimating()) {
        m_activityView->stopAnimating();
        m_progressIndicator->show();
    }
}

// These report a neutral value until the view has been loaded.
QString VNSharingViewController::progressText() const { return m_progressLabel ? m_progressLabel->text() : QString(); }
double VNSharingViewController::progress() const
{
    return m_progressIndicator ? double(m_progressIndicator->value()) / kProgressSteps : 0.0;
}
bool VNSharingViewController::isProgressBarVisible() const
{
    return m_progressIndicator && !m_progressIndicator->isHidden();
}
bool VNSharingViewController::isSpinning() const { return m_activityView && m_activityView->isAnimating(); }

void VNSharingViewController::setStep(Step step)
{
    m_step = step;
    // A render counts as stoppable only while it runs and its control provided a cancel function.
    const bool stoppableRender = step == Step::Working && m_rendering && m_render.cancel;
    // After end nothing is cancellable, whatever the step.
    const bool cancellable = (step == Step::Waiting || stoppableRender) && !m_ended;
    m_cancelAction->setEnabled(cancellable);
    // While encoding or packaging, the tooltip explains why Cancel is disabled instead of offering
    // Esc.
    const QString tip = step == Step::Working && !stoppableRender
        ? tr("Encoding and packaging cannot be interrupted: the sharing can be cancelled once they are done")
        : tr("Stop sharing (Esc)");
    m_cancelAction->setToolTip(tip);
    if (m_cancelButton) {
        m_cancelButton->setEnabled(cancellable);
        m_cancelButton->setToolTip(tip);
    }
}

// ---- starting a flow -------------------------------------------------------------------------

void VNSharingViewController::start(Flow flow)
{
    // An overlay runs one flow; a second start is ignored.
    if (m_flow)
        return;
    // The overlay is the flow's Host: it owns the flow and outlives it.
    m_flow = VNShareFlow::make(flow, *this);
    logLine("Sharing: %s", nameOfFlow(flow));
    QWidget* overlay = view();
    // Without a root controller the overlay never gets a parent and is never shown, but the flow
    // still runs.
    if (m_rootController) {
        overlay->setParent(m_rootController->view());
        overlay->show();
        overlay->raise();
        VNKeyboard::enter(overlay);
    }
    // The spinner runs while the service is being checked.
    startProcessing();
    if (!m_environment.checkService) {
        m_flow->start();
        return;
    }
    // A service that is not set up is told before anything is rendered.
    QPointer<VNSharingViewController> self(this);
    // The answer comes later on the main thread, by which time the overlay may be gone or the
    // share ended.
    m_environment.checkService(flow, [self](std::optional<Error> missing) {
        if (!self || self->m_ended)
            return;
        if (missing) {
            // A missing service ends the share before anything is rendered, with the check's
            // error.
            self->stopProcessing();
            self->end(std::move(missing));
            return;
        }
        self->m_flow->start();
    });
}

void VNSharingViewController::setStatusText(const QString& text)
{
    view();
    m_progressLabel->setText(text);
}

void VNSharingViewController::setOverlayVisible(bool visible) { view()->setVisible(visible); }

void VNSharingViewController::removeWhenEnded(fs::path path) { m_temporaryFiles.push_back(std::move(path)); }

fs::path VNSharingViewController::temporaryFile(const std::string& extension)
{
    // Registered even when VNTemporaryFileURL gives an empty path, which removeQuietly then skips.
    // With extension "mp3", ".mp3" is appended to the generated name.
    fs::path file = VNTemporaryFileURL();
    if (!file.empty() && !extension.empty())
        file += "." + extension;
    m_temporaryFiles.push_back(file);
    return file;
}

void VNSharingViewController::renderSession(uint32_t format, const std::string& extension,
    std::function<void(fs::path)> done, std::function<void(std::optional<Error>)> failed)
{
    RenderRequest request;
    request.session = m_environment.currentSession ? m_environment.currentSession() : nullptr;
    request.format = format;
    request.url = temporaryFile(extension);
    // Either missing piece is reported through the flow's failed callback, not through end, so the
    // flow ends the share in its own way.
    if (!request.session || request.url.empty()) {
        failed(
            Error::cocoa(-50, request.session ? "No temporary file for the render" : "There is no session to share"));
        return;
    }
    // Working before the transport stops, so Cancel stays off while the render is being set up.
    setStep(Step::Working);
    m_environment.stopTransportAndLiveMonitoring();
    // Live monitoring comes back with the render's end, whatever became of the flow.
    QPointer<VNSharingViewController> self(this);
    // The restart function is copied out so it still runs when the overlay is gone by then.
    auto restart = m_environment.startLiveMonitoring;
    const fs::path url = request.url;
    // Set before render because its completion may run inside the call and clear m_rendering,
    // which the check below detects.
    m_rendering = true;
    RenderControl control = m_environment.render(std::move(request),
        [self, restart, url, done = std::move(done), failed = std::move(failed)](bool ok, std::optional<Error> error) {
            if (restart)
                restart();
            if (self) {
                self->m_rendering = false;
                // The render's state is cleared and the step applied again, so Cancel no longer
                // points at the finished render's cancel.
                self->m_render = {};
                if (self->m_renderTimer)
                    self->m_renderTimer->invalidate();
                if (!self->m_ended)
                    self->setStep(self->m_step);
            }
            // A gone overlay or an ended share no longer acts on the file, so it is removed here.
            if (!self || self->m_ended) {
                VNShareFlow::removeQuietly(url);
                return;
            }
            if (!ok) {
                // A failed render's partial file is removed before the flow hears of the failure.
                VNShareFlow::removeQuietly(url);
                failed(std::move(error));
                return;
            }
            done(url);
        });
    if (!m_rendering)
        return; // it ended at once
    // Kept for its cancel and progress functions; the step is applied again because
    // m_render.cancel may now enable Cancel.
    m_render = std::move(control);
    setStep(Step::Working);
    if (m_render.progress) {
        // The main loop's timer: it runs wherever the flow runs, tests' loops too.
        m_renderTimer = MainRunLoop::main().scheduleTimer(0.1, true, [self](Timer& timer) {
            if (!self || !self->m_rendering || !self->m_render.progress || self->m_ended) {
                timer.invalidate();
                return;
            }
            self->setProcessingProgress(self->m_render.progress());
        });
    }
}

// ---- uploads ---------------------------------------------------------------------------------

void VNSharingViewController::upload(std::shared_ptr<Uploader> uploader)
{
    // Kept so that delegate calls from any other uploader are ignored, and so that cancel and end
    // can stop this one.
    m_uploader = uploader;
    uploader->setDelegate(this);
    // Waiting lets the user cancel during the upload.
    setStep(Step::Waiting);
    uploader->upload();
}

void VNSharingViewController::uploaderHasDeliveredByteCount(Uploader* uploader, uint64_t delivered, uint64_t total)
{
    // A zero total would divide by zero, so such a report is skipped.
    if (uploader == m_uploader.get() && total > 0)
        setProcessingProgress(double(delivered) / double(total));
}

void VNSharingViewController::uploaderDidEndUploadingWithError(Uploader* uploader, std::optional<Error> error)
{
    // Ignores another uploader and any answer that arrives after end.
    if (uploader != m_uploader.get() || m_ended)
        return;
    // Moved out first so that end does not cancel an upload that has already finished.
    std::shared_ptr<Uploader> finished = std::move(m_uploader);
    m_uploader.reset();
    // A failed upload is told once, by the overlay's owner with every other failure of a
    // share: its description already says whether trying again later helps.
    if (!error && !m_cancelledByUser && m_environment.alert) {
        const std::string message = finished->completionMessage();
        m_environment.alert(tr("Sharing complete"),
            message.empty() ? tr("Your song was successfully uploaded and will be available to checkout shortly")
                            : QString::fromStdString(message),
            tr("OK"));
    }
    stopProcessing();
    end(std::move(error));
}

// ---- the end -----------------------------------------------------------------------------

void VNSharingViewController::cancel()
{
    // Same rule as setStep: only waiting or a stoppable render may be cancelled, so a stray Escape
    // during encoding does nothing.
    const bool stoppableRender = m_step == Step::Working && m_rendering && m_render.cancel;
    if (m_ended || (m_step != Step::Waiting && !stoppableRender))
        return;
    // Set before anything ends, so the delegate does not report this cancel as a failure.
    m_cancelledByUser = true;
    if (m_uploader) {
        // The uploader ends through its delegate call, with its cancel error.
        std::shared_ptr<Uploader> uploader = m_uploader;
        // The local copy keeps the uploader alive even if its delegate call resets m_uploader
        // while cancel runs.
        uploader->cancel();
        return;
    }
    // Without an uploader the share ends here; a render that can stop is cancelled inside end.
    end(VNShareFlow::cancelError());
}

void VNSharingViewController::endCancelledByUser()
{
    m_cancelledByUser = true;
    end(VNShareFlow::cancelError());
}

void VNSharingViewController::removeTemporaryFiles()
{
    for (const fs::path& file : m_temporaryFiles)
        VNShareFlow::removeQuietly(file);
    m_temporaryFiles.clear();
}

void VNSharingViewController::end(std::optional<Error> error)
{
    // Runs once; every later call, the destructor's included, returns here.
    if (m_ended)
        return;
    m_ended = true;
    // Idle with m_ended set disables Cancel for good.
    setStep(Step::Idle);
    // The flow closes what it holds outside the overlay, such as a sign-in or the SoundCloud
    // screen, before the overlay is taken down.
    if (m_flow)
        m_flow->shareEnded();
    // The delegate is cleared before the cancel, so the uploader's answer to it never comes back
    // into the overlay.
    if (std::shared_ptr<Uploader> uploader = std::move(m_uploader)) {
        uploader->setDelegate(nullptr);
        uploader->cancel();
    }
    if (m_rendering && m_render.cancel)
        m_render.cancel(); // its completion removes what it wrote
    if (m_renderTimer)
        m_renderTimer->invalidate();
    // Removes every path from temporaryFile and removeWhenEnded, a package's work folder included.
    removeTemporaryFiles();
    if (isViewLoaded() && view()->parentWidget()) {
        // Hidden with the keyboard (its window's, also while an alert of the flow shows), the
        // overlay would hand it to the next control in Tab order: it goes back instead.
        VNKeyboard::leave(view());
        view()->hide();
        // Detached from the root view, so a later stopProcessing sees no parent and does nothing.
        view()->setParent(nullptr);
    }
    if (m_flow) {
        if (error)
            logLine("Sharing %s ended: %s", nameOfFlow(m_flow->kind()), describe(*error).c_str());
        else
            logLine("Sharing %s ended", nameOfFlow(m_flow->kind()));
    }
    // A share that never got a flow tells no delegate.
    if (m_delegate && m_flow)
        m_delegate->sharingViewControllerDidEndSharingWithError(this, std::move(error));
}

// ---- presenting --------------------------------------------------------------------------

VNSharingViewController* VNSharingViewController::runFlow(Flow flow, VNViewController* root, Environment environment)
{
    // Allocated on the heap; RootShareDelegate deletes it with deleteLater when the share ends.
    auto* overlay = new VNSharingViewController;
    // Copied before the environment is moved into the overlay, for the delegate's failure alert.
    auto alert = environment.alert;
    overlay->setEnvironment(std::move(environment));
    overlay->setRootController(root);
    // The delegate reads m_cancelledByUser through the pointer, so its alert decision uses the
    // value at the time end runs.
    overlay->setDelegate(new RootShareDelegate(overlay, std::move(alert), &overlay->m_cancelledByUser));
    QPointer<VNSharingViewController> alive(overlay);
    overlay->start(flow);
    return alive;
}

void VNSharingViewController::presentShare(KRModel& model, const std::string& flowName, QWidget* anchor)
{
    VNViewController* root = VNViewController::rootViewController();
    if (!root)
        return;
    std::optional<Flow> named = flowNamed(flowName);
    // An unknown non-empty name is logged and falls back to the sheet; an empty name goes to the
    // sheet without a log.
    if (!flowName.empty() && !named)
        logLine("Sharing: no flow named \"%s\"; the choice is the user's", flowName.c_str());
    QPointer<VNViewController> rootAlive(root);
    // rootAlive guards against the root screen going away before the sheet or the alert answers;
    // the model is captured by reference and must outlive those answers.
    auto run = [&model, rootAlive](Flow flow) {
        if (!rootAlive)
            return;
        // Every flow but Producer starts at once; Producer first needs the user to confirm.
        if (flow != Flow::Producer) {
            runFlow(flow, rootAlive, defaultEnvironment(model));
            return;
        }
        auto* alert = new VNBlockAlertView(tr("Send!"),
            "Send vocal-only mix of your original song to have music professionally produced for your song. This "
            "service costs $250 USD.",
            nullptr, "Cancel", { tr("Yes") });
        alert->show([&model, rootAlive](int index) {
            // Only an answer other than index 0 starts the Producer flow.
            if (index != 0 && rootAlive)
                runFlow(Flow::Producer, rootAlive, defaultEnvironment(model));
        });
    };
    if (named) {
        run(*named);
        return;
    }
    // Same order as the sheet's buttons: button i of the sheet starts kSheetFlows[i].
    static const Flow kSheetFlows[]
        = { Flow::Facebook, Flow::YouTube, Flow::SoundCloud, Flow::Message, Flow::OpenIn, Flow::Producer };
    auto* sheet = new VNBlockActionSheet(tr("Share Song"), tr("Cancel"), QString(),
        { tr("Share on Facebook"), tr("Share on Youtube"), tr("Share on SoundCloud"), tr("Share in a Message"),
            tr("Share Project"), tr("Send to Production Service...") });
    for (int index = 0; index < int(std::size(kSheetFlows)); ++index) {
        const std::optional<KRService> service = serviceOfFlow(kSheetFlows[index]);
        // A flow with no service is always enabled; a service whose unavailableReason is not empty
        // gets its button disabled, with the reason as tooltip.
        const std::string missing = service ? KRServiceCredentials::unavailableReason(*service) : std::string();
        if (missing.empty())
            continue;
        sheet->buttonAtIndex(index)->setEnabled(false);
        sheet->buttonAtIndex(index)->setToolTip(QString::fromStdString(missing));
    }
    auto chosen = [run](int index) {
        // Any index outside the six flows starts nothing.
        if (index >= 0 && index < int(std::size(kSheetFlows)))
            run(kSheetFlows[index]);
    };
    // Anchored to the widget that asked when there is one; otherwise shown in the root view.
    if (anchor)
        sheet->showFromRect(anchor->rect(), anchor, true, chosen);
    else
        sheet->showInView(root->view(), chosen);
}
