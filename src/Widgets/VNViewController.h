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

    // The root view, made by loadView and followed by viewDidLoad on first access.
    // The controller owns it unless a widget hierarchy has taken it.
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
    // with a presentation of their own (sliding, gap) override it.
    virtual void dismissViewController(bool animated);
    VNViewController* presentedViewController() const { return m_presented; }
    VNViewController* presentingViewController() const { return m_presenting; }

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

    // For presenters of their own: records the chain that topMostController and
    // dismissViewController follow, and who presents this controller.
    static void linkPresentation(VNViewController* presenter, VNViewController* presented);
    void setPresentingController(VNViewController* presenting) { m_presenting = presenting; }

private:
    QPointer<QWidget> m_view;
    QString m_title;
    QSizeF m_contentSize {320, 480};
    unsigned m_autoresizingMask = 0;
    QPointer<VNViewController> m_presented;
    QPointer<VNViewController> m_presenting;
};
