#pragma once

#include <QEasingCurve>
#include <QRect>

#include <functional>

class QObject;
class QWidget;
class QVariantAnimation;

// View animations. Every duration goes through one process-wide time scale, so tests
// run animations at once (scale 0) and the application at 1. Main thread only.
class VNAnimation {
public:
    // The platform's two curves: its default ease in and out, and linear.
    enum class Curve { EaseInOut, Linear };

    static void setTimeScale(double scale);
    static double timeScale();

    // Runs step(progress 0..1) over seconds, then completion. The animation belongs to
    // owner and stops without completion when owner goes. With a zero scaled duration,
    // step(1) and completion run before this returns, and the result is null.
    static QVariantAnimation* run(QObject* owner, double seconds, Curve curve,
        std::function<void(double progress)> step, std::function<void()> completion = {});

    // Moves and resizes a widget to frame.
    static QVariantAnimation* setGeometry(QWidget* view, const QRect& frame, double seconds,
        std::function<void()> completion = {}, Curve curve = Curve::EaseInOut);

    // Fades a widget's opacity (through a QGraphicsOpacityEffect) to alpha; a fade that ends
    // fully opaque takes the effect away again.
    static QVariantAnimation* fade(QWidget* view, double alpha, double seconds, std::function<void()> completion = {});

    // Runs fn after seconds (scaled) on the main loop while owner lives; at once with scale 0.
    static void after(QObject* owner, double seconds, std::function<void()> fn);
};
