/*
 * Shows a small screen whose status line reports handing the tutorial address to the desktop's URL
 * opener, with a button to try again and a Done button. present wraps it in a navigation stack
 * shown over the root screen, or in a window when there is no root; done closes whichever of the
 * two holds it. The status text is kept in m_statusText as well as the label, so status() answers
 * even before the view has loaded and showStatus works with no label.
 */
#include "KRWebInstructionViewController.h"

#include "DesktopServices.h"
#include "HTTPClient.h"
#include "Localization.h"
#include "Log.h"
#include "VNNavigationController.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

KRWebInstructionViewController::KRWebInstructionViewController(QObject* parent)
    : VNViewController(parent)
{
}

KRWebInstructionViewController* KRWebInstructionViewController::present()
{
    auto* screen = new KRWebInstructionViewController;
    auto* stack = new VNNavigationController(screen);
    screen->setTitle(QString::fromStdString(localized("Instructions")));
    if (VNViewController* root = VNViewController::rootViewController()) {
        root->presentViewController(stack, true);
    } else {
        stack->showAsWindow(nullptr);
    }
    return screen;
}

std::string KRWebInstructionViewController::tutorialURL() { return HTTPClient::baseURL(kURLSetting, kDefaultURL); }

QWidget* KRWebInstructionViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName("instructionsView");
    auto* layout = new QVBoxLayout(root);
    m_status = new QLabel(root);
    m_status->setObjectName("instructionsStatus");
    m_status->setWordWrap(true);
    m_status->setAccessibleName(tr("Tutorials"));
    // Stretch 1 gives the status label the spare height and keeps the buttons at the bottom.
    layout->addWidget(m_status, 1);
    m_again = new QPushButton(tr("Open the Tutorials Again"), root);
    m_again->setObjectName("openTutorialsButton");
    m_again->setAccessibleName(m_again->text());
    m_again->setToolTip(tr("Opens the tutorial page in the web browser"));
    connect(m_again, &QPushButton::clicked, this, [this] { loadUrl(); });
    layout->addWidget(m_again);
    m_done = new QPushButton(tr("Done"), root);
    m_done->setObjectName("doneButton");
    m_done->setAccessibleName(tr("Done"));
    m_done->setDefault(true);
    // Escape triggers Done.
    m_done->setShortcut(Qt::Key_Escape);
    connect(m_done, &QPushButton::clicked, this, [this] { done(); });
    layout->addWidget(m_done);
    return root;
}

// Opening starts as soon as the view loads, without a press.
void KRWebInstructionViewController::viewDidLoad() { loadUrl(); }

bool KRWebInstructionViewController::loadUrl()
{
    const std::string url = tutorialURL();
    Error error;
    // Open only once the opener ended well: one that tries browser after browser may fail
    // long after a first look would have taken it for a browser at work.
    QPointer<KRWebInstructionViewController> self(this);
    // Each call takes a new attempt number, and the callback reports only while it still matches:
    // a second press makes attempt 2, so a late result from attempt 1 is logged but not shown.
    const uint64_t attempt = ++m_attempt;
    const bool started = DesktopServices::shared()->openURL(
        url, &error,
        [self, attempt](std::optional<Error> failure) {
            if (failure)
                logLine("The tutorial page could not be opened: %s", failure->description.c_str());
            if (self && attempt == self->m_attempt)
                self->showStatus(
                    failure ? noBrowser(failure->description) : tr("The tutorials are open in your web browser."));
        },
        DesktopServices::kUntilExit);
    if (!started)
        logLine("The tutorial page could not be opened: %s", error.description.c_str());
    // When nothing started, the error openURL filled in explains why in the status line.
    showStatus(started ? tr("Opening the tutorials in your web browser\u2026") : noBrowser(error.description));
    return started;
}

QString KRWebInstructionViewController::noBrowser(const std::string& why)
{
    return tr("No web browser opened the tutorials. %1").arg(QString::fromStdString(why));
}

void KRWebInstructionViewController::showStatus(const QString& text)
{
    m_statusText = text;
    if (m_status)
        m_status->setText(m_statusText);
}

QString KRWebInstructionViewController::status() const { return m_statusText; }

void KRWebInstructionViewController::done()
{
    auto* stack = qobject_cast<VNNavigationController*>(parent());
    // When wrapped in a stack, the stack is what was presented or shown as a window, so the stack
    // is what gets dismissed or closed.
    VNViewController* shown = stack ? static_cast<VNViewController*>(stack) : this;
    if (shown->presentingViewController()) {
        shown->dismissViewController(true);
    } else if (shown->isViewLoaded()) {
        // A screen shown as a window with no presenter is closed through its view.
        shown->view()->close();
    }
}
