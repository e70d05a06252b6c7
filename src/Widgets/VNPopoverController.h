#pragma once

#include "VNImage.h"
#include "VNViewController.h"

#include <QColor>
#include <QPointer>
#include <QRectF>

#include <memory>
#include <vector>

class QLabel;
class VNPopoverController;

// Told about a popover's dismissal by a click outside it. Main thread only.
class VNPopoverControllerDelegate {
public:
    virtual ~VNPopoverControllerDelegate() = default;
    // Asked before a click outside dismisses the popover.
    virtual bool popoverControllerShouldDismissPopover(VNPopoverController*) { return true; }
    virtual void popoverControllerDidDismissPopover(VNPopoverController*) { }
};

// A content controller shown in a frame laid over a host widget, with an arrow above or
// below pointing at an origin rectangle. The overlay covers the host and a click on it
// (outside the frame), or Escape anywhere in the host's window, dismisses the popover. The
// keyboard stays in it: Tab and Shift+Tab go round its controls and never reach the host. A
// presented popover holds itself until dismissed, so the presenter may drop its reference
// at once: make popovers with create(). Main thread only.
class VNPopoverController : public VNViewController, public std::enable_shared_from_this<VNPopoverController> {
    Q_OBJECT
public:
    // The platform's arrow-direction bits; only up and down place the popover.
    enum ArrowDirection : unsigned {
        ArrowNone = 0,
        ArrowUp = 1,
        ArrowDown = 2,
        ArrowLeft = 4,
        ArrowRight = 8,
        ArrowAny = 15
    };

    // The popover owns content.
    static std::shared_ptr<VNPopoverController> create(VNViewController* content);
    ~VNPopoverController() override;

    // R in host's coordinates. Presenting a visible popover does nothing.
    void presentPopoverFromRect(const QRectF& rect, QWidget* host, unsigned permittedArrowDirections, bool animated);
    // From a widget's bounds, in the coordinates of the root controller's view (or else
    // the widget's window). While shown, the popover follows the widget when it or what
    // holds it moves (a strip shifted by strips added before it).
    void presentPopoverFromView(QWidget* view, unsigned permittedArrowDirections, bool animated);
    // Fades out over 0.2 s, or at once; a second call while fading does nothing more.
    void dismissPopoverAnimated(bool animated);
    bool isPopoverVisible() const;

    VNViewController* contentViewController() const { return m_content; }
    void setContentViewController(VNViewController* content);
    VNPopoverControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(VNPopoverControllerDelegate* delegate) { m_delegate = delegate; }

    QSizeF popoverContentSize() const { return m_contentSize; }
    void setPopoverContentSize(const QSizeF& size) { m_contentSize = size; }
    // Stores the size and places the popover again, over 0.2 s when animated.
    void setPopoverContentSize(const QSizeF& size, bool animated);

    QRectF originRect() const { return m_originRect; }
    unsigned popoverArrowDirection() const { return 0; }
    std::vector<QWidget*> passthroughViews() const { return m_passthroughViews; }
    void setPassthroughViews(std::vector<QWidget*> views) { m_passthroughViews = std::move(views); }
    QColor backgroundColor() const;
    void setBackgroundColor(const QColor& color);
    bool optimizesSize() const { return m_optimizesSize; }
    void setOptimizesSize(bool optimizes) { m_optimizesSize = optimizes; }

    // The placement of a popover of that content size (see placement()), kept inside the
    // host; arrowless when it had to be moved there.
    virtual QRectF popoverFrameForContentSize(const QSizeF& size, unsigned* arrowDirection);
    // The largest content that fits the host with the frame's chrome, 8 points from its
    // edges: a content asking for more gets this much, and scrolls or lays itself out in it.
    virtual QSizeF largestContentSize() const;
    // The arrows' frames, in the popover's coordinates: x under R's centre.
    QRectF topArrowFrameForPopoverRect(const QRectF& popoverRect) const;
    QRectF bottomArrowFrameForPopoverRect(const QRectF& popoverRect) const;

    // The placement rule on its own: a popover of chrome + content centred on R, 8 points
    // from the sides, below R when it fits, else above, else beside R's top or centred;
    // no arrow when the arrow would leave the straight edge. Rounded, halves away from 0.
    struct Placement {
        QRectF frame;
        unsigned direction = ArrowNone;
    };
    static Placement placement(const QSizeF& content, const QSizeF& chrome, const QRectF& origin, const QSizeF& host,
        unsigned permitted, const QSizeF& topArrow, const QSizeF& bottomArrow);

    // Outlets of the built view.
    QWidget* popoverView() const { return m_popoverView; }
    QWidget* contentFrame() const { return m_contentFrame; }
    QWidget* topArrowView() const { return m_topArrow; }
    QWidget* bottomArrowView() const { return m_bottomArrow; }

    // The popover showing c's view (c's or an enclosing view), or null.
    static VNPopoverController* popoverControllerOf(VNViewController* c);

    // The content's: the popover's overlay is the place its keyboard is kept in.
    QWidget* keyboardTarget() override;

    static constexpr QSizeF kArrowSize { 30, 16 };

protected:
    explicit VNPopoverController(VNViewController* content);
    QWidget* loadView() override;
    void viewDidLoad() override;
    // The frame image and its space around the content; subclasses draw their own.
    virtual VNImage frameImage() const;
    virtual QMargins frameChrome() const { return { 10, 10, 10, 10 }; }
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Places the frame, the arrows and the content.
    void applyFrame(const QRectF& frame, unsigned direction, bool showHiddenArrows);
    // The size asked for, no larger than largestContentSize().
    QSizeF fitted(const QSizeF& size) const;
    // What the content asks for when the popover opens: the content controller's size.
    virtual QSizeF presentedContentSize() const;
    static constexpr double kHostMargin = 8;
    void dismissNow();
    QSizeF chromeSize() const;

private:
    // Escape pressed anywhere in the host's window while the popover shows.
    bool escapeInHostWindow(QObject* watched, QEvent* event);
    // Places the popover again when the widget it was presented from moved in the host.
    void followAnchor(QObject* moved);

    QPointer<VNViewController> m_content;
    VNPopoverControllerDelegate* m_delegate = nullptr;
    QSizeF m_contentSize;
    QRectF m_originRect;
    unsigned m_permitted = ArrowUp | ArrowDown;
    std::vector<QWidget*> m_passthroughViews;
    QColor m_pendingBackground;
    bool m_optimizesSize = false;
    bool m_dismissing = false;
    std::shared_ptr<VNPopoverController> m_hold;
    QPointer<QWidget> m_host;
    QPointer<QWidget> m_anchor;
    QWidget* m_popoverView = nullptr;
    QWidget* m_contentFrame = nullptr;
    QWidget* m_topArrow = nullptr;
    QWidget* m_bottomArrow = nullptr;
};
