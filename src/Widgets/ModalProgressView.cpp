#include "ModalProgressView.h"

#include "VNActivityIndicator.h"
#include "VNInputShield.h"
#include "VNKeyboard.h"
#include "VNLayerStyle.h"
#include "VNNibRegistry.h"
#include "VNViewController.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QList>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Every overlay not yet dismissed, oldest first.
QList<QPointer<ModalProgressView>>& overlays()
{
    static QList<QPointer<ModalProgressView>> all;
    all.removeAll(nullptr);
    return all;
}

// The box behind spinner and message.
class BlackRoundView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        VNLayerStyle::fillRounded(painter, rect(), 15, QColor(0, 0, 0, 220));
    }
};

const QString kNibName = QStringLiteral("ModalProgressView");

} // namespace

ModalProgressView* ModalProgressView::progressView()
{
    if (!VNNibRegistry::hasNib(kNibName))
        VNNibRegistry::registerNib(kNibName, [] { return new ModalProgressView; });
    auto* made = qobject_cast<ModalProgressView*>(VNNibRegistry::instantiate(kNibName));
    overlays().append(made);
    return made;
}

ModalProgressView* ModalProgressView::currentInstance()
{
    const QList<QPointer<ModalProgressView>>& all = overlays();
    return all.isEmpty() ? nullptr : all.last().data();
}

void ModalProgressView::cancelAll()
{
    // A cancel may dismiss its overlay (and so change the list) at once.
    const QList<QPointer<ModalProgressView>> all = overlays();
    for (const QPointer<ModalProgressView>& overlay : all)
        if (overlay)
            overlay->cancelWork();
}

ModalProgressView::ModalProgressView()
    : m_textLabel(new QLabel)
    , m_blackRoundView(new BlackRoundView(this))
    , m_activityIndicator(new VNActivityIndicator)
    , m_progressBar(new QProgressBar)
    , m_cancelButton(new QPushButton(tr("Cancel")))
    , m_progressTimer(new QTimer(this))
    , m_shield(new VNInputShield(this))
{
    setAttribute(Qt::WA_NoMousePropagation);
    // A place of its own over the window: the keyboard is on its Cancel while it has one,
    // else on the overlay itself (its Escape cancels), never on what it covers.
    VNKeyboard::makeScope(this);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(tr("Working"));
    m_blackRoundView->resize(240, 120);
    VNLayerStyle::setShadow(m_blackRoundView, Qt::black, 0.5, 4, QPointF(0, 3));
    m_textLabel->setAlignment(Qt::AlignCenter);
    QPalette palette = m_textLabel->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    m_textLabel->setPalette(palette);
    auto* layout = new QVBoxLayout(m_blackRoundView);
    layout->addStretch();
    layout->addWidget(m_activityIndicator, 0, Qt::AlignHCenter);
    layout->addWidget(m_progressBar);
    layout->addWidget(m_textLabel);
    layout->addWidget(m_cancelButton, 0, Qt::AlignHCenter);
    layout->addStretch();
    m_activityIndicator->setFixedSize(m_activityIndicator->sizeHint());
    m_progressBar->setRange(0, 1000);
    m_progressBar->setTextVisible(false);
    m_progressBar->setAccessibleName(tr("Progress"));
    m_progressBar->hide();
    m_cancelButton->setObjectName("progressCancelButton");
    m_cancelButton->setAccessibleName(tr("Cancel"));
    m_cancelButton->setToolTip(tr("Stop the work (Esc)"));
    m_cancelButton->hide();
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { cancelWork(); });
    m_progressTimer->setInterval(100);
    connect(m_progressTimer, &QTimer::timeout, this, [this] { updateProgress(); });
}

void ModalProgressView::trackProgress(std::function<double()> fraction, std::function<void()> cancel)
{
    m_fraction = std::move(fraction);
    m_cancel = std::move(cancel);
    m_blackRoundView->resize(280, 170);
    resizeEvent(nullptr);
    m_activityIndicator->hide();
    m_progressBar->setVisible(bool(m_fraction));
    m_cancelButton->setVisible(bool(m_cancel));
    m_cancelButton->setEnabled(true);
    updateProgress();
    m_progressTimer->start();
}

void ModalProgressView::updateProgress()
{
    if (!m_fraction)
        return;
    const double fraction = m_fraction();
    m_progressBar->setValue(std::isfinite(fraction) ? int(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)) : 0);
}

void ModalProgressView::cancelWork()
{
    if (!m_cancel || !m_cancelButton->isEnabled())
        return;
    m_cancelButton->setEnabled(false);
    m_textLabel->setText(tr("Cancelling..."));
    // Called once: the work ends in its own time and dismisses the overlay.
    const std::function<void()> cancel = std::move(m_cancel);
    m_cancel = nullptr;
    cancel();
}

ModalProgressView::~ModalProgressView() { m_shield->setActive(false); }

void ModalProgressView::presentInView(QWidget* view)
{
    if (!view)
        return;
    if (parentWidget() != view)
        setParent(view);
    setGeometry(view->rect());
    show();
    raise();
    VNKeyboard::enter(this);
}

void ModalProgressView::presentInRootViewController()
{
    QWidget* host = nullptr;
    if (VNViewController* root = VNViewController::rootViewController())
        host = root->view();
    if (!host)
        host = QApplication::activeWindow();
    if (!host) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w != this) {
                host = w;
                break;
            }
    }
    presentInView(host);
}

void ModalProgressView::dismiss()
{
    // Back to where it was before the overlay came (the overlay of other work still shown, or
    // the control under both), else to the topmost place still shown there.
    if (parentWidget())
        VNKeyboard::leave(this);
    setParent(nullptr); // stops the spinner and lets input through
    m_progressTimer->stop();
    m_fraction = nullptr;
    m_cancel = nullptr;
    deleteLater();
    overlays().removeAll(this);
}

bool ModalProgressView::event(QEvent* event)
{
    if (event->type() == QEvent::ParentChange) {
        // The spinner runs exactly while the overlay lies in a view.
        const bool inView = parentWidget() != nullptr;
        if (inView)
            m_activityIndicator->startAnimating();
        else
            m_activityIndicator->stopAnimating();
        m_shield->setActive(inView);
    }
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && m_cancel) {
        cancelWork();
        return true;
    }
    // The overlay itself takes every click and key that reaches it.
    if (VNInputShield::isUserInput(event)) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void ModalProgressView::resizeEvent(QResizeEvent* event)
{
    if (event)
        QWidget::resizeEvent(event);
    m_blackRoundView->move((width() - m_blackRoundView->width()) / 2, (height() - m_blackRoundView->height()) / 2);
}
