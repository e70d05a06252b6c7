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
    m_done->setShortcut(Qt::Key_Escape);
    connect(m_done, &QPushButton::clicked, this, [this] { done(); });
    layout->addWidget(m_done);
    return root;
}

void KRWebInstructionViewController::viewDidLoad() { loadUrl(); }

bool KRWebInstructionViewController::loadUrl()
{
    const std::string url = tutorialURL();
    Error error;
    // Open only once the desktop took the page: a browser that did not start is said so.
    QPointer<KRWebInstructionViewController> self(this);
    const bool started = DesktopServices::shared()->openURL(url, &error, [self](std::optional<Error> failure) {
        if (failure)
            logLine("The tutorial page could not be opened: %s", failure->description.c_str());
        if (self)
            self->showStatus(failure
                    ? tr("The web browser could not be started: %1").arg(QString::fromStdString(failure->description))
                    : tr("The tutorials are open in your web browser."));
    });
    if (!started)
        logLine("The tutorial page could not be opened: %s", error.description.c_str());
    showStatus(started ? tr("Opening the tutorials in your web browser\u2026")
                       : tr("The web browser could not be started: %1").arg(QString::fromStdString(error.description)));
    return started;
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
    VNViewController* shown = stack ? static_cast<VNViewController*>(stack) : this;
    if (shown->presentingViewController()) {
        shown->dismissViewController(true);
    } else if (shown->isViewLoaded()) {
        shown->view()->close();
    }
}
