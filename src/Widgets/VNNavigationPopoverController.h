#pragma once

#include "VNNavigationController.h"
#include "VNPopoverController.h"

class KRDragButton;

// A popover around a navigation stack: it takes the size of every screen shown, and
// its back button shrinks the popover before the pop when the screen below is smaller.
// Floating, it has no arrows, moves by its header and lets clicks around it through to
// the window below. Main thread only.
class VNNavigationPopoverController : public VNPopoverController,
                                      public VNNavigationControllerDelegate,
                                      public VNNavigationBarDelegate {
    Q_OBJECT
public:
    static std::shared_ptr<VNNavigationPopoverController> create(VNViewController* root);

    VNNavigationController* navigationController() const
    {
        return static_cast<VNNavigationController*>(contentViewController());
    }
    KRDragButton* headerButton();

    bool isFloating() const { return m_floating; }
    void setFloating(bool floating);

    // The inherited placement of the screen and the bar above it, inside the host.
    QRectF popoverFrameForContentSize(const QSizeF& size, unsigned* arrowDirection) override;
    // Less the bar.
    QSizeF largestContentSize() const override;

    void navigationControllerWillShow(VNNavigationController*, VNViewController*, bool animated) override;
    void navigationControllerDidShow(VNNavigationController*, VNViewController* c, bool animated) override;
    bool navigationBarShouldPopItem(VNNavigationController*) override;

    // Sets the navigation stack (the delayed second half of a back navigation).
    void setStackDelayed(std::vector<VNViewController*> controllers);

protected:
    explicit VNNavigationPopoverController(VNNavigationController* navigation);
    VNImage frameImage() const override;
    QMargins frameChrome() const override { return { 8, 8, 8, 8 }; }
    QWidget* loadView() override;
    void viewDidLoad() override;
    // The top screen's: the stack's own is only the root screen's at the stack's making.
    QSizeF presentedContentSize() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updatePassThrough();

    KRDragButton* m_header = nullptr;
    bool m_floating = false;
    bool m_manual = false;
    bool m_programmatic = false;
    QPointF m_dragFrom;
};
