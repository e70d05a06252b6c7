#pragma once

#include "VNKeyValueCoding.h"

#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>

class QWidget;

// A screen: owns a root view built on first access, gets appearance calls from
// whoever shows it, and registers its bindable properties and actions by name.
// Main thread only.
//
// Ownership, the one rule for every controller and its view:
// - A controller owns its root view. A widget tree that shows the view (a popover, a
//   navigation stack, the root's portal, a row of strips) only borrows it: destroying
//   the controller takes the view out of that tree and destroys it.
// - A controller is owned, as a QObject child, by the controller that shows it: a popover
//   its content, a navigation stack its screens, a presenter what it presents, a screen
//   the screens it embeds in its own view (the root its editor, the timeline its strip,
//   the mixer its strips). Only popovers (which hold themselves while shown), the root
//   screen and screens in windows of their own stand alone. A controller is never a
//   child of a widget, and nothing but its owner deletes it.
// - Controllers go before views: destroying a controller destroys its child controllers
//   first, while their views still stand, then its own view. When a widget tree destroys
//   a view first (a window closed, a host deleted), the view's controller destroys its
//   child controllers at that moment (the tree's widgets still stand then) and has no
//   view from then on (isViewLoaded() is false until view() builds another).
// So a controller reaches its subviews only while isViewLoaded(); a destructor releases
// what the controller holds besides widgets (observers, timers, model hooks) and leaves
// widgets to clean up after themselves (a meter stops its updates when destroyed).
class VNViewController : public QObject, public VNKeyValueCoding {
    Q_OBJECT
public:
    // The platform's autoresizing bits, kept by value (presenters read them).
    enum AutoresizingMask : unsigned {
        FlexibleLeftMargin = 1 << 0,
        FlexibleWidth = 1 << 1,
        FlexibleRightMargin = 1 << 2,
        FlexibleTopMargin = 1 << 3,
        FlexibleHeight = 1 << 4,
        FlexibleBottomMargin = 1 << 5,
    };

    explicit VNViewController(QObject* parent = nullptr);
    ~VNViewController() override;

    // The root view, made by loadView and followed by viewDidLoad on first access (and
    // again after a widget tree destroyed it).
    QWidget* view();
    bool isViewLoaded() const { return !m_view.isNull(); }

    QString title() const { return m_title; }
    void setTitle(const QString& title) { m_title = title; }

    QSizeF contentSizeForViewInPopover() const { return m_contentSize; }
    void setContentSizeForViewInPopover(const QSizeF& size) { m_contentSize = size; }

    // The root view's autoresizing bits; none by default, as the platform's views.
    unsigned autoresizingMask() const { return m_autoresizingMask; }
    void setAutoresizingMask(unsigned mask) { m_autoresizingMask = mask; }

    // Appearance calls: made by navigation stacks, presenters and the window.
    virtual void viewWillAppear(bool animated) { Q_UNUSED(animated); }
    virtual void viewDidAppear(bool animated) { Q_UNUSED(animated); }
    virtual void viewWillDisappear(bool animated) { Q_UNUSED(animated); }
    virtual void viewDidDisappear(bool animated) { Q_UNUSED(animated); }

    // Modal presentation: c's view covers this controller's window until dismissed.
    // The presenter owns c while presented.
    void presentViewController(VNViewController* c, bool animated);
    // Called on a presented controller, dismisses it from its presenter; presenters
    // with a presentation of their own (sliding) override it.
    virtual void dismissViewController(bool animated);
    VNViewController* presentedViewController() const { return m_presented; }
    VNViewController* presentingViewController() const { return m_presenting; }

    // The widget that takes the keyboard when the screen is shown (presenters give it the
    // focus) and whenever the screen's place gets it back with nothing better to give it to
    // (the control that had it disabled, hidden or deleted; an overlay over it gone): by the
    // kit's rule (VNKeyboard::firstControl) its first usable row, else its first field, else
    // its first button; null for a screen that takes no keys. A screen that sends its
    // keyboard elsewhere (a search over its list, the pads, the timeline) says so here,
    // never with a focus proxy on its view: Qt's forward Tab lands on a view with a proxy
    // before its children and jumps to the proxy, so every control between the two is
    // reached only backward.
    virtual QWidget* keyboardTarget();

    // Shows the view as a window of its own, over owner's window when given: the screen
    // stands alone and goes when its window is closed. A tool window (Qt::Tool) closes on
    // Escape, wherever its keyboard is. Over an owner, it opens centred on the owner's window
    // and within its screen's available area.
    void showAsWindow(QWidget* owner, Qt::WindowFlags flags = Qt::Window);

    // Places `window` (a window of its own), at `size` (its own when not given), centred over
    // the window of `owner` and within the available area of that window's screen (the
    // desktop's panels left out), made smaller where it would not fit, with room for its
    // frame (one like the owner's until the desktop has framed it). Before it shows, the
    // desktop frames it where it is placed; once shown, place it only after the desktop has
    // framed it (it is exposed): while the desktop takes a window in, Qt can hold the corner
    // of the frame as the window's place. A window of fixed size is fixed at its new size.
    static void placeOver(QWidget* window, const QWidget* owner, QSize size = QSize());

    // The last controller of the chain of modal presentations that starts here.
    VNViewController* topMostController();

    // The controller whose root view is w or an ancestor of w; null when none.
    static VNViewController* controllerOfView(QWidget* w);

    // The window's root screen, which modal overlays cover.
    static VNViewController* rootViewController();
    static void setRootViewController(VNViewController* controller);

protected:
    // Makes the root view; the default is an empty widget.
    virtual QWidget* loadView();
    virtual void viewDidLoad() { }

    // The actions added to the view answer their keys while the keyboard is anywhere in
    // the view, before the window's own actions with the same keys (which would otherwise
    // make both ambiguous, so that neither fires). Call from viewDidLoad.
    void answerKeysOfViewActions();

    // For presenters of their own: records the chain that topMostController and
    // dismissViewController follow, and who presents this controller.
    static void linkPresentation(VNViewController* presenter, VNViewController* presented);
    void setPresentingController(VNViewController* presenting) { m_presenting = presenting; }

    // The controllers this one owns, by the rule above, destroyed now (first to last).
    void destroyChildControllers();

private:
    void viewDestroyedByItsTree();

    QPointer<QWidget> m_view;
    QString m_title;
    QSizeF m_contentSize { 320, 480 };
    unsigned m_autoresizingMask = 0;
    QPointer<VNViewController> m_presented;
    QPointer<VNViewController> m_presenting;
};
