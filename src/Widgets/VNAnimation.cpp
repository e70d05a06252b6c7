#include "VNAnimation.h"

#include <QGraphicsOpacityEffect>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <cmath>

namespace {

double g_timeScale = 1.0;

int scaledMilliseconds(double seconds)
{
    const double ms = seconds * 1000.0 * g_timeScale;
    return ms > 0 ? int(ms + 0.5) : 0;
}

QEasingCurve easing(VNAnimation::Curve curve)
{
    return curve == VNAnimation::Curve::Linear ? QEasingCurve(QEasingCurve::Linear)
                                               : QEasingCurve(QEasingCurve::InOutQuad);
}

QRect interpolate(const QRect& a, const QRect& b, double t)
{
    auto mix = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
    return QRect(mix(a.x(), b.x()), mix(a.y(), b.y()), mix(a.width(), b.width()), mix(a.height(), b.height()));
}

} // namespace

void VNAnimation::setTimeScale(double scale) { g_timeScale = scale > 0 ? scale : 0; }

double VNAnimation::timeScale() { return g_timeScale; }

QVariantAnimation* VNAnimation::run(
    QObject* owner, double seconds, Curve curve, std::function<void(double)> step, std::function<void()> completion)
{
    const int ms = scaledMilliseconds(seconds);
    if (ms == 0) {
        if (step)
            step(1.0);
        if (completion)
            completion();
        return nullptr;
    }
    auto* animation = new QVariantAnimation(owner);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(ms);
    animation->setEasingCurve(easing(curve));
    if (step)
        QObject::connect(
            animation, &QVariantAnimation::valueChanged, [step](const QVariant& v) { step(v.toDouble()); });
    QObject::connect(animation, &QVariantAnimation::finished, [completion] {
        if (completion)
            completion();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

QVariantAnimation* VNAnimation::setGeometry(
    QWidget* view, const QRect& frame, double seconds, std::function<void()> completion, Curve curve)
{
    const QRect from = view->geometry();
    QPointer<QWidget> guard(view);
    return run(
        view, seconds, curve,
        [guard, from, frame](double t) {
            if (guard)
                guard->setGeometry(interpolate(from, frame, t));
        },
        std::move(completion));
}

namespace {

// Qt cannot draw an effect inside another: every frame of the outer one then warns that
// "a paint device can only be painted by one painter at a time" and the inner one draws
// wrong. So the effects of what a faded widget holds (a fader's shadow) rest while the
// fade's effect is on, and come back with its removal. The effect keeps their list.
constexpr const char* kRestingEffects = "vnRestingEffects";

void restEffectsInside(QWidget* view, QGraphicsEffect* fade)
{
    QList<QPointer<QGraphicsEffect>> resting
        = fade->property(kRestingEffects).value<QList<QPointer<QGraphicsEffect>>>();
    for (QWidget* inner : view->findChildren<QWidget*>())
        if (QGraphicsEffect* effect = inner->graphicsEffect(); effect && effect->isEnabled()) {
            effect->setEnabled(false);
            resting.append(effect);
        }
    fade->setProperty(kRestingEffects, QVariant::fromValue(resting));
}

void wakeEffectsInside(QGraphicsEffect* fade)
{
    for (const QPointer<QGraphicsEffect>& effect :
        fade->property(kRestingEffects).value<QList<QPointer<QGraphicsEffect>>>())
        if (effect)
            effect->setEnabled(true);
    fade->setProperty(kRestingEffects, QVariant());
}

} // namespace

QVariantAnimation* VNAnimation::fade(QWidget* view, double alpha, double seconds, std::function<void()> completion)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(view);
        effect->setOpacity(1.0);
        view->setGraphicsEffect(effect);
    }
    restEffectsInside(view, effect);
    const double from = effect->opacity();
    QPointer<QGraphicsOpacityEffect> guard(effect);
    QPointer<QWidget> target(view);
    return run(
        view, seconds, Curve::EaseInOut,
        [guard, from, alpha](double t) {
            if (guard)
                guard->setOpacity(from + (alpha - from) * t);
        },
        [guard, target, alpha, completion = std::move(completion)] {
            // Qt never again draws the grandchildren of a widget whose first paint went through
            // a translucent effect while the effect stays, so an opaque widget keeps none.
            if (alpha >= 1 && guard && target && target->graphicsEffect() == guard) {
                wakeEffectsInside(guard);
                target->setGraphicsEffect(nullptr);
            }
            if (completion)
                completion();
        });
}

void VNAnimation::after(QObject* owner, double seconds, std::function<void()> fn)
{
    const int ms = scaledMilliseconds(seconds);
    if (ms == 0) {
        fn();
        return;
    }
    QTimer::singleShot(ms, owner, std::move(fn));
}
