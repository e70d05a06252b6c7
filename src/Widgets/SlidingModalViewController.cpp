#include "SlidingModalViewController.h"

#include "VNAnimation.h"
#include "VNInputShield.h"
#include "VNKeyboard.h"

#include <QApplication>
#include <QWidget>

#include <stdexcept>

SlidingModalViewController* SlidingModalViewController::controller() { return new SlidingModalViewController; }

QWidget* SlidingModalViewController::loadView()
{
    // A light veil: the host stays in sight but takes no clicks while covered.
    auto* cover = new VNKeyboardScope;
    QPalette palette = cover->palette();
    palette.setColor(QPalette::Window, QColor(0, 0, 0, 60));
    cover->setPalette(palette);
    cover->setAutoFillBackground(true);
    return cover;
}

void SlidingModalViewController::setPresentingViewController(VNViewController* host)
{
    m_host = host;
    setPresentingController(host);
}

void SlidingModalViewController::presentModalViewController(VNViewController* c, bool animated)
{
    if (m_slidingDirection != kSlidingDirectionLeft)
        throw std::logic_error("Anything except the kSlidingDirectionLeft isn't supported yet");
    if (!c || !m_host || m_isPresenting)
        return;
    m_isPresenting = true;
    QWidget* hostView = m_host->view();
    QWidget* cover = view();
    cover->setParent(hostView);
    cover->setGeometry(hostView->rect());
    cover->show();
    cover->raise();

    const int W = hostView->width();
    const int H = hostView->height();
    QWidget* panel = c->view();
    const QRect own = panel->geometry();
    const unsigned vertical = c->autoresizingMask() & (FlexibleTopMargin | FlexibleHeight | FlexibleBottomMargin);
    const bool keepsHeight = vertical == FlexibleHeight;
    const int y = keepsHeight ? (H - own.height()) / 2 : 0;
    const int height = keepsHeight ? own.height() : H;

    c->setParent(this); // owned while presented
    linkPresentation(this, c);
    panel->setParent(cover);
    // The panel is opaque in the host's colours: the veil dims the host beside it only.
    panel->setPalette(hostView->palette());
    panel->setAutoFillBackground(true);
    panel->setGeometry(W, y, own.width(), height);
    panel->show();
    // The presenter lives as long as its host at most, and goes after the slide-out.
    setParent(m_host);
    const QRect end(cover->width() - own.width(), y, own.width(), height);
    // The panel has the keyboard while it covers the host (whose keys must not act unseen).
    VNKeyboard::enter(cover, c->keyboardTarget());
    // Escape in the panel slides it away, back to what it covers: a popover around the host
    // would otherwise take the key and close everything.
    VNKeyboard::escapeCloses(cover, [this] { dismissModalViewControllerAnimated(true); });
    if (animated)
        VNAnimation::setGeometry(panel, end, 0.5);
    else
        panel->setGeometry(end);
}

void SlidingModalViewController::dismissModalViewControllerAnimated(bool animated)
{
    if (!m_isPresenting || m_slidingOut)
        return;
    m_slidingOut = true;
    VNViewController* c = presentedViewController();
    if (!animated || !c || !c->isViewLoaded()) {
        finish();
        return;
    }
    // Sliding away, the panel is already gone for the user: clicks reach the host, and the
    // keyboard is back in it.
    VNInputShield::letClicksThrough(view());
    giveBackKeyboard();
    QWidget* panel = c->view();
    QRect out = panel->geometry();
    if (m_slidingDirection == kSlidingDirectionLeft)
        out.moveLeft(view()->width());
    VNAnimation::setGeometry(panel, out, 0.5, [this] { finish(); });
}

void SlidingModalViewController::dismiss(QObject*) { dismissModalViewControllerAnimated(true); }

void SlidingModalViewController::dismissViewController(bool animated) { dismissModalViewControllerAnimated(animated); }

void SlidingModalViewController::finish()
{
    giveBackKeyboard();
    if (VNViewController* c = presentedViewController(); c && c->isViewLoaded())
        c->view()->setParent(nullptr); // the presented controller deletes its own view
    view()->hide();
    view()->setParent(nullptr);
    deleteLater();
}

void SlidingModalViewController::giveBackKeyboard()
{
    VNKeyboard::leave(view(), m_host && m_host->isViewLoaded() ? m_host->view() : nullptr);
}

QWidget* SlidingModalViewController::keyboardTarget()
{
    VNViewController* panel = presentedViewController();
    return panel ? panel->keyboardTarget() : nullptr;
}
