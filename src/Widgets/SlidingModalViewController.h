#pragma once

#include "VNViewController.h"

#include <QPointer>

// Slides another controller's view in from the right edge over a host's view, covering
// the host until the slide-out. It keeps itself alive while presenting and deletes
// itself (and the presented controller) when the slide-out ends; a presenter never
// presented is its creator's to delete.
class SlidingModalViewController : public VNViewController {
    Q_OBJECT
public:
    static constexpr int kSlidingDirectionLeft = 3;

    static SlidingModalViewController* controller();

    // The host whose view is covered; not owned.
    void setPresentingViewController(VNViewController* host);
    void setSlidingDirection(int direction) { m_slidingDirection = direction; }
    int slidingDirection() const { return m_slidingDirection; }

    // Covers the host and slides c's view in (0.5 s when animated) to the right edge:
    // full height, or its own height centred when its autoresizing mask, within the
    // vertical bits, is flexible height only. std::logic_error for any direction but 3,
    // before anything is covered.
    void presentModalViewController(VNViewController* c, bool animated);
    // Slides the panel out (0.5 s when animated), then uncovers the host and goes. Only the
    // first call acts. Escape anywhere in the panel does it too, before any Escape of what
    // lies around the host (a popover's).
    void dismissModalViewControllerAnimated(bool animated);
    // The action of a close button: the animated slide-out.
    void dismiss(QObject* sender = nullptr);
    void dismissViewController(bool animated) override;

    // The panel's: the cover is the place its keyboard is kept in.
    QWidget* keyboardTarget() override;

protected:
    QWidget* loadView() override;

private:
    SlidingModalViewController() = default;
    void finish();
    // The uncovered host takes the keyboard back when the panel had it, as a screen uncovered
    // in a navigation stack does.
    void giveBackKeyboard();

    QPointer<VNViewController> m_host;
    int m_slidingDirection = 0;
    bool m_isPresenting = false;
    bool m_slidingOut = false;
};
