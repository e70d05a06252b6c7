#include "ModalProgressView.h"

#include "VNActivityIndicator.h"
#include "VNInputShield.h"
#include "VNLayerStyle.h"
#include "VNNibRegistry.h"
#include "VNViewController.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace {

QPointer<ModalProgressView> g_current;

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
    if (!g_current) {
        if (!VNNibRegistry::hasNib(kNibName))
            VNNibRegistry::registerNib(kNibName, [] { return new ModalProgressView; });
        g_current = qobject_cast<ModalProgressView*>(VNNibRegistry::instantiate(kNibName));
    }
    return g_current;
}

ModalProgressView* ModalProgressView::currentInstance() { return g_current; }

ModalProgressView::ModalProgressView()
    : m_textLabel(new QLabel)
    , m_blackRoundView(new BlackRoundView(this))
    , m_activityIndicator(new VNActivityIndicator)
    , m_shield(new VNInputShield(this))
{
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    m_blackRoundView->resize(240, 120);
    VNLayerStyle::setShadow(m_blackRoundView, Qt::black, 0.5, 4, QPointF(0, 3));
    m_textLabel->setAlignment(Qt::AlignCenter);
    QPalette palette = m_textLabel->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    m_textLabel->setPalette(palette);
    auto* layout = new QVBoxLayout(m_blackRoundView);
    layout->addStretch();
    layout->addWidget(m_activityIndicator, 0, Qt::AlignHCenter);
    layout->addWidget(m_textLabel);
    layout->addStretch();
    m_activityIndicator->setFixedSize(m_activityIndicator->sizeHint());
}

ModalProgressView::~ModalProgressView() { m_shield->setActive(false); }

void ModalProgressView::presentInView(QWidget* view)
{
    if (!view)
        return;
    QWidget* focus = QApplication::focusWidget();
    if (focus && focus != this && !isAncestorOf(focus))
        m_focusBefore = focus;
    if (parentWidget() != view)
        setParent(view);
    setGeometry(view->rect());
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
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
    QWidget* focus = QApplication::focusWidget();
    if (focus && (focus == this || isAncestorOf(focus))) {
        // Hidden with the keyboard, the overlay would hand it on to the next control.
        QWidget* back = m_focusBefore;
        if (back && back->isVisible() && back->isEnabled() && back->window() == window())
            back->setFocus(Qt::OtherFocusReason);
        else
            focus->clearFocus();
    }
    setParent(nullptr); // stops the spinner and lets input through
    deleteLater();
    if (g_current == this)
        g_current = nullptr;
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
    // The overlay itself takes every click and key that reaches it.
    if (VNInputShield::isUserInput(event)) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void ModalProgressView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_blackRoundView->move((width() - m_blackRoundView->width()) / 2, (height() - m_blackRoundView->height()) / 2);
}
