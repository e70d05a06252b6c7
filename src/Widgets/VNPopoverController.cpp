#include "VNPopoverController.h"

#include "VNAnimation.h"
#include "VNInputShield.h"
#include "VNKeyboard.h"
#include "VNTableView.h"
#include "VNTableViewController.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <cassert>
#include <cmath>

namespace {

// Paints one image over its whole rectangle (the frame and the arrows).
class ImageView : public QWidget {
public:
    ImageView(QWidget* parent, VNImage image)
        : QWidget(parent)
        , m_image(std::move(image))
    {
    }
    void setImage(VNImage image)
    {
        m_image = std::move(image);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        m_image.draw(p, QRectF(rect()));
    }

private:
    VNImage m_image;
};

// Rounds halves away from zero, in single precision as the rule is stated.
double roundAway(double v) { return std::round(float(v)); }

} // namespace

std::shared_ptr<VNPopoverController> VNPopoverController::create(VNViewController* content)
{
    return std::shared_ptr<VNPopoverController>(new VNPopoverController(content));
}

VNPopoverController::VNPopoverController(VNViewController* content) { setContentViewController(content); }

VNPopoverController::~VNPopoverController()
{
    // A shown popover holds itself; reaching here while shown means that hold was broken.
    assert(!isPopoverVisible() && "Popover deallocated while being visible");
    // The base frees the content and then the overlay; the overlay's going must not reach
    // this half-destroyed popover.
    if (isViewLoaded())
        QObject::disconnect(view(), &QObject::destroyed, this, nullptr);
}

void VNPopoverController::setContentViewController(VNViewController* content)
{
    if (m_content && m_content != content && m_content->parent() == this)
        delete m_content.data();
    m_content = content;
    if (content)
        content->setParent(this);
}

VNImage VNPopoverController::frameImage() const { return VNImage::named("PopoverFrame.png").stretchable(22, 32); }

QWidget* VNPopoverController::loadView()
{
    auto* root = new VNKeyboardScope;
    // The overlay holds the keyboard only when the content takes none; a click on what
    // takes no keys (a label, a disabled button, the overlay around the frame) leaves the
    // keyboard where it was rather than on the overlay.
    root->setFocusPolicy(Qt::NoFocus);
    // Clicks stay in the overlay: one outside the frame ends here and dismisses.
    root->setAttribute(Qt::WA_NoMousePropagation);
    root->installEventFilter(this);
    m_popoverView = new ImageView(root, VNImage());
    m_contentFrame = new QWidget(m_popoverView);
    m_contentFrame->setAutoFillBackground(true);
    m_topArrow = new ImageView(root, VNImage::named("popoverArrowUp.png"));
    m_bottomArrow = new ImageView(root, VNImage::named("popoverArrowDown.png"));
    // A host destroyed while the popover shows takes the overlay with it; the hold goes too.
    connect(root, &QObject::destroyed, this, [this] {
        QCoreApplication::instance()->removeEventFilter(this);
        std::shared_ptr<VNPopoverController> hold = std::move(m_hold);
        m_dismissing = false;
        QTimer::singleShot(0, QCoreApplication::instance(), [hold] {});
    });
    return root;
}

void VNPopoverController::viewDidLoad()
{
    static_cast<ImageView*>(m_popoverView)->setImage(frameImage());
    if (m_pendingBackground.isValid()) {
        setBackgroundColor(m_pendingBackground);
        m_pendingBackground = QColor();
    }
    auto* table = qobject_cast<VNTableViewController*>(m_content.data());
    if (m_optimizesSize && table) {
        VNTableView* t = table->tableView();
        t->reloadData();
        const int sum = t->fittedPopoverHeight();
        const QSizeF size = table->contentSizeForViewInPopover();
        table->setContentSizeForViewInPopover({ size.width(), std::min(size.height(), double(sum)) });
    }
}

QColor VNPopoverController::backgroundColor() const
{
    if (!isViewLoaded())
        return m_pendingBackground;
    return m_contentFrame->palette().color(QPalette::Window);
}

void VNPopoverController::setBackgroundColor(const QColor& color)
{
    if (!isViewLoaded()) {
        m_pendingBackground = color;
        return;
    }
    QPalette palette = m_contentFrame->palette();
    palette.setColor(QPalette::Window, color);
    m_contentFrame->setPalette(palette);
}

QSizeF VNPopoverController::chromeSize() const
{
    const QMargins m = frameChrome();
    return { double(m.left() + m.right()), double(m.top() + m.bottom()) };
}

VNPopoverController::Placement VNPopoverController::placement(const QSizeF& content, const QSizeF& chrome,
    const QRectF& r, const QSizeF& v, unsigned permitted, const QSizeF& top, const QSizeF& bottom)
{
    const double pw = content.width() + chrome.width();
    const double ph = content.height() + chrome.height();
    double x = r.x() + (r.width() - pw) / 2;
    if (x + pw + 8 > v.width())
        x = v.width() - pw - 8;
    x = std::max(x, 8.0);
    const double ax = r.x() + r.width() / 2 - x - top.width() / 2;
    if (ax < 8 || ax >= pw - 8 - top.width() / 2)
        permitted &= ~unsigned(ArrowUp | ArrowDown);
    unsigned direction = ArrowNone;
    double y;
    if ((permitted & ArrowUp) && ph + r.y() + r.height() + top.height() < v.height() - 20) {
        direction = ArrowUp;
        y = r.y() + r.height() + top.height();
    } else if ((permitted & ArrowDown) && r.y() - (ph + bottom.height()) >= 20) {
        direction = ArrowDown;
        y = r.y() - ph - bottom.height();
    } else if (r.y() + ph < v.height() - 20) {
        y = r.y();
    } else if (r.y() - (ph + bottom.height()) >= 20) {
        y = r.y() - ph;
    } else {
        y = (v.height() - ph) / 2;
    }
    return { QRectF(roundAway(x), roundAway(y), roundAway(pw), roundAway(ph)), direction };
}

QRectF VNPopoverController::popoverFrameForContentSize(const QSizeF& size, unsigned* arrowDirection)
{
    const QSizeF host = isViewLoaded() ? QSizeF(view()->size()) : QSizeF();
    const Placement p = placement(size, chromeSize(), m_originRect, host, m_permitted, kArrowSize, kArrowSize);
    QRectF frame = p.frame;
    unsigned direction = p.direction;
    if (!host.isEmpty()) {
        const QRectF inside
            = QRectF(QPointF(0, 0), host).adjusted(kHostMargin, kHostMargin, -kHostMargin, -kHostMargin);
        const QPointF before = frame.topLeft();
        frame.moveTop(std::max(inside.top(), std::min(frame.top(), inside.bottom() - frame.height())));
        frame.moveLeft(std::max(inside.left(), std::min(frame.left(), inside.right() - frame.width())));
        if (frame.topLeft() != before)
            direction = ArrowNone;
    }
    if (arrowDirection)
        *arrowDirection = direction;
    return frame;
}

QSizeF VNPopoverController::largestContentSize() const
{
    if (!m_host)
        return { 1e9, 1e9 };
    const QSizeF chrome = chromeSize();
    return { std::max(0.0, m_host->width() - 2 * kHostMargin - chrome.width()),
        std::max(0.0, m_host->height() - 2 * kHostMargin - chrome.height()) };
}

QSizeF VNPopoverController::presentedContentSize() const
{
    return m_content ? m_content->contentSizeForViewInPopover() : QSizeF();
}

QSizeF VNPopoverController::fitted(const QSizeF& size) const { return size.boundedTo(largestContentSize()); }

QRectF VNPopoverController::topArrowFrameForPopoverRect(const QRectF& popoverRect) const
{
    const double x = m_originRect.center().x() - popoverRect.x() - kArrowSize.width() / 2;
    return QRectF(x, -kArrowSize.height() + 1, kArrowSize.width(), kArrowSize.height());
}

QRectF VNPopoverController::bottomArrowFrameForPopoverRect(const QRectF& popoverRect) const
{
    const double x = m_originRect.center().x() - popoverRect.x() - kArrowSize.width() / 2;
    return QRectF(x, popoverRect.height() - 1, kArrowSize.width(), kArrowSize.height());
}

void VNPopoverController::applyFrame(const QRectF& frame, unsigned direction, bool showHiddenArrows)
{
    m_popoverView->setGeometry(frame.toAlignedRect());
    const QMargins chrome = frameChrome();
    m_contentFrame->setGeometry(m_popoverView->rect().marginsRemoved(chrome));
    const QPoint at = frame.topLeft().toPoint();
    if (direction == ArrowUp) {
        m_topArrow->setGeometry(topArrowFrameForPopoverRect(frame).translated(at).toAlignedRect());
        m_topArrow->show();
    } else if (showHiddenArrows || !m_topArrow->isHidden()) {
        m_topArrow->hide();
    }
    if (direction == ArrowDown) {
        m_bottomArrow->setGeometry(bottomArrowFrameForPopoverRect(frame).translated(at).toAlignedRect());
        m_bottomArrow->show();
    } else {
        m_bottomArrow->hide();
    }
    m_topArrow->raise();
    m_bottomArrow->raise();
    if (m_content && m_content->isViewLoaded())
        m_content->view()->setGeometry(m_contentFrame->rect());
}

void VNPopoverController::presentPopoverFromRect(const QRectF& rect, QWidget* host, unsigned permitted, bool animated)
{
    if (isPopoverVisible() || !host)
        return;
    m_dismissing = false;
    QWidget* root = view();
    root->setParent(host);
    root->setGeometry(host->rect());
    m_host = host;
    host->installEventFilter(this);
    // Escape is the popover's wherever the keyboard is in its window: a pushed screen or a
    // hidden row may have sent the focus outside the overlay. Filters installed last see
    // events first, so the popover presented last (the top one) answers.
    QCoreApplication::instance()->installEventFilter(this);
    // The content's view loads first: a content that fits its size to its rows does so then.
    if (m_content)
        m_content->view();
    m_contentSize = fitted(presentedContentSize());
    m_originRect = rect;
    m_permitted = permitted;
    unsigned direction = ArrowNone;
    const QRectF frame = popoverFrameForContentSize(m_contentSize, &direction);
    applyFrame(frame, direction, true);
    if (m_content) {
        QWidget* content = m_content->view();
        content->setParent(m_contentFrame);
        content->setGeometry(m_contentFrame->rect());
        m_content->viewWillAppear(animated);
        content->show();
    }
    m_hold = shared_from_this();
    root->raise();
    root->show();
    // The content takes the keyboard (the overlay does when the content takes no keys);
    // dismissing gives it back to where it was.
    // Named for screen readers, and for the rare content that takes no keys, where the
    // overlay holds the keyboard itself.
    root->setAccessibleName(m_content && !m_content->title().isEmpty() ? m_content->title() : tr("Popover"));
    VNKeyboard::enter(root, m_content ? m_content->keyboardTarget() : nullptr);
    if (m_content)
        m_content->viewDidAppear(animated);
    if (animated) {
        VNAnimation::fade(root, 0, 0);
        VNAnimation::fade(root, 1, 0.2);
    }
}

void VNPopoverController::presentPopoverFromView(QWidget* from, unsigned permitted, bool animated)
{
    if (!from)
        return;
    VNViewController* rootController = rootViewController();
    QWidget* host = rootController && rootController->isViewLoaded() ? rootController->view() : from->window();
    const QPoint topLeft = from->mapTo(host, QPoint(0, 0));
    presentPopoverFromRect(QRectF(topLeft, QSizeF(from->size())), host, permitted, animated);
    if (isPopoverVisible() && host->isAncestorOf(from))
        m_anchor = from;
}

void VNPopoverController::followAnchor(QObject* moved)
{
    auto* widget = qobject_cast<QWidget*>(moved);
    if (!m_anchor || !m_host || !widget || m_dismissing || !isPopoverVisible()
        || (widget != m_anchor && !widget->isAncestorOf(m_anchor)) || !m_host->isAncestorOf(m_anchor))
        return;
    const QRectF origin(m_anchor->mapTo(m_host, QPoint(0, 0)), QSizeF(m_anchor->size()));
    if (origin == m_originRect)
        return;
    m_originRect = origin;
    setPopoverContentSize(m_contentSize, false);
}

void VNPopoverController::setPopoverContentSize(const QSizeF& size, bool animated)
{
    m_contentSize = fitted(size);
    if (!isViewLoaded())
        return;
    // Every popover, the edit menu too, stays beside what it points at: a screen pushed in
    // it (the automation list over the edit menu) must not send it across the window.
    unsigned direction = ArrowNone;
    const QRectF frame = popoverFrameForContentSize(m_contentSize, &direction);
    const QRect from = m_popoverView->geometry();
    // An arrow hidden at presentation comes back when a resize gives it a direction.
    applyFrame(frame, direction, false);
    if (animated && from != m_popoverView->geometry()) {
        const QRect to = m_popoverView->geometry();
        m_popoverView->setGeometry(from);
        VNAnimation::setGeometry(m_popoverView, to, 0.2);
    }
}

bool VNPopoverController::isPopoverVisible() const
{
    return isViewLoaded() && const_cast<VNPopoverController*>(this)->view()->parentWidget() != nullptr;
}

void VNPopoverController::dismissPopoverAnimated(bool animated)
{
    if (!isPopoverVisible() || m_dismissing)
        return;
    if (!animated) {
        dismissNow();
        return;
    }
    m_dismissing = true;
    // Fading, the popover is already gone for the user: a click meant for the window (the
    // button that opens it again) reaches the window, and the keyboard is back now.
    QWidget* root = view();
    VNInputShield::letClicksThrough(root);
    VNKeyboard::leave(root, m_host);
    VNAnimation::fade(root, 0, 0.2, [this] { dismissNow(); });
}

void VNPopoverController::dismissNow()
{
    if (!isPopoverVisible())
        return;
    m_dismissing = true;
    if (m_content)
        m_content->viewWillDisappear(false);
    QWidget* root = view();
    // Back where it was, or to the place it was shown in: never a control the user did not
    // choose, as hiding the keyboard's widget would hand it on.
    VNKeyboard::leave(root, m_host);
    root->hide();
    root->setParent(nullptr);
    VNInputShield::letClicksThrough(root, false);
    if (m_host)
        m_host->removeEventFilter(this);
    m_anchor = nullptr;
    QCoreApplication::instance()->removeEventFilter(this);
    VNAnimation::fade(root, 1, 0);
    if (m_content)
        m_content->viewDidDisappear(false);
    m_dismissing = false;
    // Released from the event loop, so a popover dismissed from inside one of its own
    // calls is not destroyed under that call.
    std::shared_ptr<VNPopoverController> hold = std::move(m_hold);
    if (m_delegate)
        m_delegate->popoverControllerDidDismissPopover(this);
    QTimer::singleShot(0, QCoreApplication::instance(), [hold] {});
}

QWidget* VNPopoverController::keyboardTarget() { return m_content ? m_content->keyboardTarget() : nullptr; }

bool VNPopoverController::escapeInHostWindow(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier || !widget || !m_host || !isPopoverVisible()
        || m_dismissing || widget->window() != m_host->window())
        return false;
    // A shortcut of the window on Escape (ending an edit behind the overlay) waits until
    // the popover is gone: the key comes as a press, which the popover takes.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    if (!m_delegate || m_delegate->popoverControllerShouldDismissPopover(this))
        dismissNow();
    return true;
}

bool VNPopoverController::eventFilter(QObject* watched, QEvent* event)
{
    if (escapeInHostWindow(watched, event))
        return true;
    if (watched == m_host && event->type() == QEvent::Resize && isPopoverVisible()) {
        view()->setGeometry(m_host->rect());
        // A smaller window fits the popover again.
        if (m_content)
            setPopoverContentSize(m_content->contentSizeForViewInPopover(), false);
        return false;
    }
    if (m_anchor && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        followAnchor(watched);
    if (!isViewLoaded() || watched != view())
        return VNViewController::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonPress)
        return !view()->childAt(static_cast<QMouseEvent*>(event)->position().toPoint());
    const bool outsideClick = event->type() == QEvent::MouseButtonRelease
        && !view()->childAt(static_cast<QMouseEvent*>(event)->position().toPoint());
    if (outsideClick) {
        if (!m_delegate || m_delegate->popoverControllerShouldDismissPopover(this))
            dismissNow();
        return true;
    }
    return false;
}

VNPopoverController* VNPopoverController::popoverControllerOf(VNViewController* c)
{
    if (!c || !c->isViewLoaded())
        return nullptr;
    for (QWidget* w = c->view()->parentWidget(); w; w = w->parentWidget())
        if (auto* popover = qobject_cast<VNPopoverController*>(controllerOfView(w)))
            return popover;
    return nullptr;
}
