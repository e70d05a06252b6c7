#include "VNGapViewController.h"

#include "VNAnimation.h"
#include "VNButton.h"
#include "VNImageView.h"
#include "VNInputShield.h"
#include "VNKeyboard.h"
#include "VNLayerStyle.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// A half of the picture: a click on it closes the gap. The top one also takes the keyboard
// when the content takes none, and closes on Return or Space, which it keeps from the
// window's shortcuts behind the gap (Space would start playback unseen).
class CloseButton final : public VNButton {
public:
    CloseButton(QWidget* parent, Qt::FocusPolicy policy)
        : VNButton(parent)
    {
        setObjectName(QStringLiteral("gapClose"));
        setAccessibleName(VNGapViewController::tr("Close"));
        setToolTip(VNGapViewController::tr("Close (Escape)"));
        setFocusPolicy(policy);
    }

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::ShortcutOverride && closes(static_cast<QKeyEvent*>(event))) {
            event->accept();
            return true;
        }
        return VNButton::event(event);
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (!closes(event)) {
            VNButton::keyPressEvent(event);
            return;
        }
        if (!event->isAutoRepeat())
            sendActions(TouchUpInside);
    }

private:
    static bool closes(const QKeyEvent* key)
    {
        const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        return plain
            && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space
                || key->key() == Qt::Key_Select);
    }
};

QRect between(const QRect& a, const QRect& b, double t)
{
    const auto mix = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
    return QRect(mix(a.x(), b.x()), mix(a.y(), b.y()), mix(a.width(), b.width()), mix(a.height(), b.height()));
}

} // namespace

VNGapViewController* VNGapViewController::controllerWithContentViewController(VNViewController* content)
{
    return new VNGapViewController(content);
}

VNGapViewController::VNGapViewController(VNViewController* content)
    : m_content(content)
{
    if (m_content)
        m_content->setParent(this);
}

VNGapViewController::~VNGapViewController() = default;

QWidget* VNGapViewController::loadView()
{
    // Tab and Shift+Tab go round the gap's controls while it shows, never to the host's.
    auto* root = new VNKeyboardScope;
    root->setObjectName(QStringLiteral("gap"));
    m_portalView = new QWidget(root);
    m_portalView->setObjectName(QStringLiteral("gapPortal"));
    QPalette palette = m_portalView->palette();
    palette.setColor(QPalette::Window, QColor(0x20, 0x22, 0x26));
    m_portalView->setPalette(palette);
    m_portalView->setAutoFillBackground(true);
    m_topValve = new VNImageView(root);
    m_bottomValve = new VNImageView(root);
    m_topButton = new CloseButton(root, Qt::TabFocus);
    m_bottomButton = new CloseButton(root, Qt::NoFocus);
    for (VNButton* button : { m_topButton, m_bottomButton })
        button->addTarget([this](VNControl*, unsigned) { dismiss(); }, VNControl::TouchUpInside);
    setShadowRadius(10, m_topValve);
    setShadowRadius(10, m_bottomValve);
    // Escape closes the gap wherever its keyboard is, before any Escape of the host's window.
    m_escape = new QAction(tr("Close"), root);
    m_escape->setShortcut(QKeySequence(Qt::Key_Escape));
    m_escape->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(m_escape, &QAction::triggered, this, [this] { dismiss(); });
    root->addAction(m_escape);
    return root;
}

void VNGapViewController::viewDidLoad() { answerKeysOfViewActions(); }

void VNGapViewController::setShadowRadius(double radius, QWidget* view)
{
    // Qt's shadow follows what the view paints, which is its whole bounds for a valve (an
    // opaque picture): the shadow path the bounds would give.
    VNLayerStyle::setShadow(view, Qt::black, 1.0, radius, QPointF(0, 5));
}

void VNGapViewController::setValvesImage(const QImage& picture)
{
    // Cut in the picture's own pixels: a picture taken on a scale-2 screen has two per point.
    const double ratio = picture.devicePixelRatio();
    const double w = picture.width() / ratio;
    const double h = picture.height() / ratio;
    const double V = view()->height();
    const double s = V > 0 ? std::clamp(h * m_gapOrigin / V, 0.0, h) : 0;
    const auto crop = [&](double y, double height) {
        QImage part = picture.copy(QRectF(0, y * ratio, w * ratio, height * ratio).toRect());
        part.setDevicePixelRatio(ratio);
        return VNImage(part);
    };
    m_topValve->setImage(crop(0, s));
    m_bottomValve->setImage(crop(s, h - s));
}

QImage VNGapViewController::pictureOf(QWidget* host)
{
    const qreal scale = host->devicePixelRatioF();
    QImage picture((QSizeF(host->size()) * scale).toSize(), QImage::Format_RGB32);
    picture.setDevicePixelRatio(scale);
    // Opaque: what the host leaves unpainted shows its window colour.
    picture.fill(host->palette().color(QPalette::Window));
    host->render(&picture, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return picture;
}

QVariantAnimation* VNGapViewController::slideBottom(
    const QRect& frame, double seconds, std::function<void()> completion)
{
    const QRect from = m_bottomValve->geometry();
    const QPointer<VNImageView> valve = m_bottomValve;
    const QPointer<VNButton> button = m_bottomButton;
    return VNAnimation::run(
        m_bottomValve, seconds, VNAnimation::Curve::EaseInOut,
        [valve, button, from, frame](double t) {
            const QRect now = between(from, frame, t);
            if (valve)
                valve->setGeometry(now);
            if (button)
                button->setGeometry(now);
        },
        std::move(completion));
}

void VNGapViewController::presentFromViewController(VNViewController* host, bool animated)
{
    if (!host || m_host || m_dismissing)
        return;
    QWidget* hostView = host->view();
    // Taken before the gap lies over the host.
    const QImage picture = pictureOf(hostView);
    m_host = host;
    m_animated = animated;
    setPresentingController(host);

    QWidget* root = view();
    root->setParent(hostView);
    root->setGeometry(hostView->rect());
    m_portalView->setGeometry(root->rect());
    if (m_content) {
        QWidget* content = m_content->view();
        content->setParent(m_portalView);
        content->setGeometry(m_portalView->rect());
        content->show();
        linkPresentation(this, m_content);
    }
    const int W = root->width();
    const int H = root->height();
    const int origin = std::clamp(int(std::lround(m_gapOrigin)), 0, H);
    for (QWidget* top : { static_cast<QWidget*>(m_topValve), static_cast<QWidget*>(m_topButton) })
        top->setGeometry(0, 0, W, origin);
    for (QWidget* bottom : { static_cast<QWidget*>(m_bottomValve), static_cast<QWidget*>(m_bottomButton) })
        bottom->setGeometry(0, origin, W, H - origin);
    setValvesImage(picture);
    root->show();
    root->raise();
    setParent(host); // alive while presented, and no longer than its host
    if (m_content)
        m_content->viewWillAppear(animated);

    // The gap has the keyboard while it shows; closing gives it back to where it was.
    VNKeyboard::enter(root, keyboardTarget());

    const QRect open = m_bottomValve->geometry().translated(0, int(std::lround(m_gapSize)));
    if (animated) {
        m_opening = slideBottom(open, kSlideSeconds, [this] { opened(); });
    } else {
        slideBottom(open, 0, {});
        opened();
    }
}

QWidget* VNGapViewController::keyboardTarget()
{
    QWidget* target = m_content ? m_content->keyboardTarget() : nullptr;
    return target ? target : static_cast<QWidget*>(m_topButton);
}

void VNGapViewController::opened()
{
    if (m_open)
        return;
    m_open = true;
    if (m_content)
        m_content->viewDidAppear(m_animated);
}

void VNGapViewController::dismiss(QObject*)
{
    if (m_dismissing || !m_host || !isViewLoaded())
        return;
    m_dismissing = true;
    // Closing, the gap is already gone for the user: clicks reach the host beneath, and the
    // keyboard is back there.
    VNInputShield::letClicksThrough(view());
    giveBackKeyboard();
    // Closed while it was still opening: the content hears that it appeared before it hears
    // that it goes.
    if (m_opening)
        m_opening->stop();
    opened();
    if (m_content)
        m_content->viewWillDisappear(true);
    const int origin = m_topValve->height();
    const QRect closed(0, origin, view()->width(), view()->height() - origin);
    slideBottom(closed, kSlideSeconds, [this] { closeGapThenFade(); });
}

void VNGapViewController::dismissViewController(bool) { dismiss(); }

void VNGapViewController::giveBackKeyboard() { VNKeyboard::leave(view(), m_host ? m_host->view() : nullptr); }

void VNGapViewController::closeGapThenFade()
{
    if (m_content) {
        m_content->viewDidDisappear(true);
        if (m_content->isViewLoaded())
            m_content->view()->setParent(nullptr); // the content controller deletes its view
    }
    delete m_portalView.data();
    VNLayerStyle::clearShadow(m_topValve);
    VNLayerStyle::clearShadow(m_bottomValve);
    VNAnimation::fade(view(), 0.0, kFadeSeconds, [this] {
        view()->hide();
        view()->setParent(nullptr);
        deleteLater();
    });
}
