#pragma once

#include "VNViewController.h"

#include <QImage>
#include <QPointer>

#include <functional>

class QAction;
class QVariantAnimation;
class VNButton;
class VNImageView;

// Presents a content controller in a gap that opens in a picture of the host's view: the
// host is photographed at its screen's scale, the picture is cut at gapOrigin (points from
// the host's top), and its lower part (the bottom valve) slides down by gapSize in 0.5 s to
// show the content behind it. Closing slides the lower part back, takes the content away and
// fades the picture out in another 0.5 s. Nothing of the application presents it yet; the kit
// offers it.
//
// Ownership: a presented gap keeps itself alive (a child of the host controller) and goes,
// with its content, once closed; a gap never presented is its creator's to delete, and takes
// its content along.
//
// Keyboard, by the kit's rules (VNKeyboard.h): while the gap shows, its content has the
// keyboard (the content's keyboard target, else the picture's Close button), Tab and
// Shift+Tab go round the controls inside the gap, and Escape closes it as a click on the
// picture does. From the start of the closing the gap is gone for the user: clicks reach the
// host and the keyboard goes back where it was when the gap opened (VNKeyboard::leave).
//
// Main thread only.
class VNGapViewController : public VNViewController {
    Q_OBJECT
public:
    static constexpr double kSlideSeconds = 0.5;
    static constexpr double kFadeSeconds = 0.5;

    static VNGapViewController* controllerWithContentViewController(VNViewController* content);
    ~VNGapViewController() override;

    // Points from the host's top where the picture is cut, and how far its lower part moves.
    double gapOrigin() const { return m_gapOrigin; }
    void setGapOrigin(double points) { m_gapOrigin = points; }
    double gapSize() const { return m_gapSize; }
    void setGapSize(double points) { m_gapSize = points; }

    // Opens the gap over host's view: at once when not animated. Once only.
    void presentFromViewController(VNViewController* host, bool animated);
    // Closes the gap, always animated; a second call while closing does nothing.
    void dismiss(QObject* sender = nullptr);
    void dismissViewController(bool animated) override;
    bool isClosing() const { return m_dismissing; }

    // Cuts the picture between the valves: with the picture h points high and the gap's view V
    // high, at s = h x gapOrigin / V, in the picture's own pixels (s x its pixel ratio).
    void setValvesImage(const QImage& picture);
    // A shadow offset (0, 5) down, of this radius, fully opaque, over the view's bounds.
    static void setShadowRadius(double radius, QWidget* view);

    // The outlets. The portal (behind the valves, holding the content's view) is null once
    // the closing has taken the content away.
    QWidget* portalView() const { return m_portalView; }
    VNImageView* topValve() const { return m_topValve; }
    VNImageView* bottomValve() const { return m_bottomValve; }
    VNButton* topButton() const { return m_topButton; }
    VNButton* bottomButton() const { return m_bottomButton; }
    VNViewController* contentViewController() const { return m_content; }
    // The content's target, else the picture's Close button: where the keyboard goes when the
    // gap opens, and when the control holding it inside the gap is disabled or goes.
    QWidget* keyboardTarget() override;

protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

private:
    explicit VNGapViewController(VNViewController* content);
    // The host's view as an opaque picture at its screen's scale.
    static QImage pictureOf(QWidget* host);
    // Moves the bottom valve and its button to `frame`, together.
    QVariantAnimation* slideBottom(const QRect& frame, double seconds, std::function<void()> completion);
    void opened();
    void closeGapThenFade();
    void giveBackKeyboard();

    QPointer<VNViewController> m_content;
    QPointer<VNViewController> m_host;
    QPointer<QWidget> m_portalView;
    VNImageView* m_topValve = nullptr;
    VNImageView* m_bottomValve = nullptr;
    VNButton* m_topButton = nullptr;
    VNButton* m_bottomButton = nullptr;
    QAction* m_escape = nullptr;
    QPointer<QVariantAnimation> m_opening;
    // Where the keyboard was when the gap opened.
    double m_gapOrigin = 0;
    double m_gapSize = 0;
    bool m_animated = false;
    bool m_open = false;
    bool m_dismissing = false;
};
