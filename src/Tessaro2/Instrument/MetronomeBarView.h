#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QVariantAnimation;

// The bar that sweeps from edge to edge once per beat while the transport plays, and
// glides back to the centre in one beat when told to stop (the sweep under way ends
// first). Main thread only.
class MetronomeBarView : public QWidget {
    Q_OBJECT
public:
    // The length of one beat in seconds, read at every sweep (the tempo may change).
    using IntervalSource = std::function<double()>;

    explicit MetronomeBarView(QWidget* parent = nullptr);

    void setIntervalSource(IntervalSource source) { m_intervalSource = std::move(source); }
    // 60 / tempo; half a second while there is no tempo.
    double interval() const;

    void startAnimating();
    // Lets the sweep under way finish, then returns to the centre.
    void stopAnimating() { m_animating = false; }
    bool isAnimating() const { return m_animating; }
    unsigned phase() const { return m_phase; }

    QWidget* barView() const { return m_barView; }

    // One sweep: from a bar centred at x in a view W wide, with a bar b wide, towards
    // the far edge (the right one when x is left of the middle). A full edge-to-edge
    // sweep lasts one interval.
    struct Sweep {
        double targetX;
        double seconds;
    };
    static Sweep sweepFrom(double x, double width, double barWidth, double interval);

    // The next sweep, the other way, while animating; else the glide to the centre.
    // Called when a sweep ends.
    void movementAnimationDidStop();
    // Where the current animation takes the bar's centre, and over how long.
    double animationTargetX() const { return m_targetX; }
    double animationSeconds() const { return m_seconds; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void animateMovement();
    void animateCenter();
    void animateTo(double centerX, double seconds, bool easeOut, bool thenContinue);
    double barCenterX() const;

    QWidget* m_barView;
    QPointer<QVariantAnimation> m_animation;
    IntervalSource m_intervalSource;
    bool m_animating = false;
    unsigned m_phase = 0;
    double m_targetX = 0;
    double m_seconds = 0;
};
