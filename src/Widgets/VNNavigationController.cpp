/*
 * Keeps a stack of view controllers as the pages of a QStackedWidget, under a bar holding Back and
 * the title. Push, pop and setViewControllers change the stack and then call show(). show() adds
 * the page, runs the appearance calls and switches pages through VNKeyboard::showPage. It then
 * either hands the keyboard back from the page going away or gives it to the page coming.
 * Controllers that are popped or dropped leave the pages only after show(), and are deleted later.
 */
#include "VNNavigationController.h"

#include "VNKeyboard.h"
#include "VNTableView.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

VNNavigationController::VNNavigationController(VNViewController* root, QObject* parent)
    : VNViewController(parent)
{
    if (root) {
        root->setParent(this);
        m_stack.emplace_back(root);
        setContentSizeForViewInPopover(root->contentSizeForViewInPopover());
    }
}

QWidget* VNNavigationController::loadView()
{
    auto* root = new QWidget;
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar = new QWidget;
    m_bar->setFixedHeight(kBarHeight);
    m_bar->setAutoFillBackground(true);
    QPalette bar = m_bar->palette();
    bar.setColor(QPalette::Window, Qt::black);
    bar.setColor(QPalette::WindowText, Qt::white);
    bar.setColor(QPalette::ButtonText, Qt::white);
    m_bar->setPalette(bar);
    m_title = new QLabel(m_bar);
    m_title->setAlignment(Qt::AlignCenter);
    QFont font = m_title->font();
    font.setBold(true);
    m_title->setFont(font);
    m_back = new QPushButton(m_bar);
    m_back->setFlat(true);
    auto* barLayout = new QHBoxLayout(m_bar);
    barLayout->setContentsMargins(6, 0, 6, 0);
    barLayout->addWidget(m_back);
    barLayout->addWidget(m_title, 1);
    barLayout->addSpacing(kTitleBalance);
    m_bar->installEventFilter(this);
    connect(m_back, &QPushButton::clicked, this, &VNNavigationController::backPressed);
    m_pages = new QStackedWidget;
    layout->addWidget(m_bar);
    layout->addWidget(m_pages, 1);
    // show() does nothing while m_pages is null, so screens pushed before the view loads only
    // change the stack, and the top one appears here without animation.
    if (VNViewController* top = topViewController())
        show(top, false);
    return root;
}

VNViewController* VNNavigationController::topViewController() const
{
    return m_stack.empty() ? nullptr : m_stack.back().data();
}

void VNNavigationController::show(VNViewController* c, bool animated)
{
    if (!m_pages)
        return;
    if (m_delegate)
        m_delegate->navigationControllerWillShow(this, c, animated);
    QWidget* page = c->view();
    if (m_pages->indexOf(page) < 0)
        m_pages->addWidget(page);
    c->viewWillAppear(animated);
    QWidget* covered = m_pages->currentWidget() != page ? m_pages->currentWidget() : nullptr;
    // Where the keyboard was, for the hand-back: the stack's own Back button too (pressed, it
    // hands the keyboard on to the row that pushed the screen it pops).
    QPointer<QWidget> before = QApplication::focusWidget();
    // Once the view is loaded, the whole navigation view counts as the region, including the bar
    // and its Back button; before that, the holder of the pages does.
    VNKeyboard::showPage(m_pages, page, isViewLoaded() ? view() : nullptr);
    m_title->setText(c->title());
    m_back->setVisible(m_stack.size() > 1);
    fitBackButton();
    c->viewDidAppear(animated);
    // A screen pushed while the stack has the keyboard takes it (on the row it left when it
    // was last covered); one uncovered gets it back where it was when the screen over it was
    // pushed.
    const bool uncovered = covered && m_pages->indexOf(covered) > m_pages->indexOf(page);
    if (uncovered) {
        VNKeyboard::leave(covered, page);
    } else if (m_pages->isVisible() && m_pages->window()->isActiveWindow() && VNKeyboard::keyboardWith(view())) {
        VNKeyboard::enter(page, c->keyboardTarget(), before);
    }
    // In view, wherever its list was scrolled when it was covered.
    if (QWidget* focus = QApplication::focusWidget(); focus && page->isAncestorOf(focus))
        if (VNTableView* table = VNTableView::tableOf(focus))
            table->ensureWidgetVisible(focus, 0, 0);
    if (m_delegate)
        m_delegate->navigationControllerDidShow(this, c, animated);
}

QWidget* VNNavigationController::keyboardTarget()
{
    VNViewController* top = topViewController();
    return top ? top->keyboardTarget() : nullptr;
}

void VNNavigationController::viewWillDisappear(bool animated)
{
    if (VNViewController* top = topViewController(); top && isViewLoaded())
        top->viewWillDisappear(animated);
    VNViewController::viewWillDisappear(animated);
}

void VNNavigationController::viewDidDisappear(bool animated)
{
    if (VNViewController* top = topViewController(); top && isViewLoaded())
        top->viewDidDisappear(animated);
    VNViewController::viewDidDisappear(animated);
}

void VNNavigationController::pushViewController(VNViewController* c, bool animated)
{
    if (!c)
        return;
    // Only a loaded stack told its top screen that it appeared, so only then is that screen told
    // it disappears.
    if (VNViewController* covered = topViewController(); covered && m_pages)
        covered->viewWillDisappear(animated);
    c->setParent(this);
    m_stack.emplace_back(c);
    show(c, animated);
}

VNViewController* VNNavigationController::popViewController(bool animated)
{
    // The root is never popped: with fewer than two screens nothing happens and null is returned.
    if (m_stack.size() < 2)
        return nullptr;
    VNViewController* popped = m_stack.back();
    if (popped && m_pages)
        popped->viewWillDisappear(animated);
    m_stack.pop_back();
    // Has to run before the popped page is removed. show() finds that the page is uncovered by
    // comparing its index with the new page's index, and a page already gone from the pages would
    // skip the leave().
    show(topViewController(), animated);
    if (popped) {
        if (popped->isViewLoaded())
            m_pages->removeWidget(popped->view());
        // deleteLater keeps the returned pointer usable until control returns to the event loop.
        popped->deleteLater();
    }
    return popped;
}

void VNNavigationController::setViewControllers(std::vector<VNViewController*> controllers, bool animated)
{
    std::vector<QPointer<VNViewController>> old = std::move(m_stack);
    // Emptied explicitly, because a vector that has been moved from is left in an unspecified
    // state.
    m_stack.clear();
    for (VNViewController* c : controllers)
        if (c) {
            c->setParent(this);
            m_stack.emplace_back(c);
        }
    if (VNViewController* top = topViewController())
        show(top, animated);
    // Old controllers missing from the new list lose their page and are deleted later; this comes
    // after show() for the same reason as in pop.
    for (const auto& c : old)
        if (c && std::find(controllers.begin(), controllers.end(), c.data()) == controllers.end()) {
            if (c->isViewLoaded() && m_pages)
                m_pages->removeWidget(c->view());
            c->deleteLater();
        }
}

void VNNavigationController::fitBackButton()
{
    if (!m_back || m_stack.size() < 2)
        return;
    const QString arrow = QString::fromUtf8("\u2039 ");
    // Uses the title of the screen below, the one Back returns to; "Back" stands in when that
    // title is empty or its controller is gone.
    const QString below = m_stack[m_stack.size() - 2] ? m_stack[m_stack.size() - 2]->title() : QString();
    m_back->setText(arrow + (below.isEmpty() ? tr("Back") : below));
    const QMargins margins = m_bar->layout()->contentsMargins();
    const int spacing = std::max(0, m_bar->layout()->spacing());
    // This is the room left for the button. A 320-wide bar with margins 6 and 6, spacing 6 and a
    // title 100 wide leaves 320 − 12 − kTitleBalance − 12 − 100 = 196 − kTitleBalance. A negative
    // spacing counts as 0.
    const int room = m_bar->width() - margins.left() - margins.right() - kTitleBalance - 2 * spacing
        - m_title->fontMetrics().horizontalAdvance(m_title->text()) - 2 * m_title->margin();
    // Laid out only once the bar has its width: until then the full name stands.
    if (m_bar->width() > 0 && m_back->sizeHint().width() > room)
        m_back->setText(arrow + tr("Back"));
}

bool VNNavigationController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_bar && event->type() == QEvent::Resize)
        fitBackButton();
    return VNViewController::eventFilter(watched, event);
}

void VNNavigationController::backPressed()
{
    // When a bar delegate is set, Back only asks that delegate, and the stack pops nothing by
    // itself.
    if (m_barDelegate)
        m_barDelegate->navigationBarShouldPopItem(this);
    else
        popViewController(true);
}
