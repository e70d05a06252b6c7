#pragma once

#include "VNViewController.h"

#include <QPointer>

#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class VNNavigationController;

class VNNavigationControllerDelegate {
public:
    virtual ~VNNavigationControllerDelegate() = default;
    virtual void navigationControllerWillShow(VNNavigationController*, VNViewController*, bool animated)
    {
        Q_UNUSED(animated);
    }
    virtual void navigationControllerDidShow(VNNavigationController*, VNViewController*, bool animated)
    {
        Q_UNUSED(animated);
    }
};

// Asked when the user presses the back button. A bar delegate takes the pop over: the
// navigation controller pops by itself only when it has none.
class VNNavigationBarDelegate {
public:
    virtual ~VNNavigationBarDelegate() = default;
    virtual bool navigationBarShouldPopItem(VNNavigationController*) = 0;
};

// A stack of screens under a black bar with the top screen's title and a back button
// titled after the screen below (or "Back" where that would cut the title). The stack owns
// its controllers. Main thread only.
class VNNavigationController : public VNViewController {
    Q_OBJECT
public:
    static constexpr int kBarHeight = 44;
    // Kept free right of the title, against the back button on its left.
    static constexpr int kTitleBalance = 60;

    explicit VNNavigationController(VNViewController* root, QObject* parent = nullptr);

    void pushViewController(VNViewController* c, bool animated);
    // Pops the top screen unless it is the root; answers the popped one (freed later).
    VNViewController* popViewController(bool animated);
    // Replaces the stack; screens left out are freed later.
    void setViewControllers(std::vector<VNViewController*> controllers, bool animated);
    const std::vector<QPointer<VNViewController>>& viewControllers() const { return m_stack; }
    VNViewController* topViewController() const;

    void setDelegate(VNNavigationControllerDelegate* delegate) { m_delegate = delegate; }
    void setBarDelegate(VNNavigationBarDelegate* delegate) { m_barDelegate = delegate; }

    QWidget* navigationBar() const { return m_bar; }
    QPushButton* backButton() const { return m_back; }
    QLabel* titleLabel() const { return m_title; }
    // Presses the back button, as a click or the Escape-free keyboard path would.
    void backPressed();

    // The top screen's.
    QWidget* keyboardTarget() override;

    // The screen on top goes with the stack (its fields commit what they hold).
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;

protected:
    QWidget* loadView() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show(VNViewController* c, bool animated);
    // The back button names the screen below while the title keeps the room it needs, and
    // reads "Back" when it does not (a long title in a narrow popover).
    void fitBackButton();

    std::vector<QPointer<VNViewController>> m_stack;
    VNNavigationControllerDelegate* m_delegate = nullptr;
    VNNavigationBarDelegate* m_barDelegate = nullptr;
    QWidget* m_bar = nullptr;
    QPushButton* m_back = nullptr;
    QLabel* m_title = nullptr;
    QStackedWidget* m_pages = nullptr;
};
