#include "VNFormSheet.h"

#include "VNDialogOwner.h"
#include "VNInputShield.h"
#include "VNKeyboard.h"
#include "VNNavigationController.h"
#include "VNTableView.h"
#include "VNViewController.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace {

// What a presenter records of a presentation, reached from here.
class PresentationLink : public VNViewController {
public:
    using VNViewController::linkPresentation;
};

constexpr int kMinimumWidth = 440;
constexpr double kLargestShare = 0.85;

bool isReturn(const QKeyEvent* key)
{
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
        && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

} // namespace

VNFormSheet* VNFormSheet::present(VNViewController* presenter, VNViewController* content)
{
    return present(presenter, content, Commands {});
}

VNFormSheet* VNFormSheet::present(VNViewController* presenter, VNViewController* content, Commands commands)
{
    if (!presenter || !content || presenter->presentedViewController())
        return nullptr;
    PresentationLink::linkPresentation(presenter, content);
    content->setParent(presenter);
    const bool closable = commands.windowStaysClosable;
    QWidget* focusBefore = QApplication::focusWidget();
    auto* sheet = new VNFormSheet(presenter->view()->window(), content, std::move(commands));
    content->viewWillAppear(true);
    if (closable) {
        // What modality would hold back but the window's close button: clicks, keys and
        // shortcuts of the window beneath.
        sheet->m_shield = new VNInputShield(sheet);
        sheet->m_shield->setActive(true);
        sheet->show();
    } else {
        sheet->open();
    }
    // The form has the keyboard as it opens, whatever the desktop does with a new window.
    sheet->raise();
    sheet->activateWindow();
    VNKeyboard::enter(sheet, nullptr, focusBefore);
    content->viewDidAppear(true);
    return sheet;
}

VNFormSheet::VNFormSheet(QWidget* parent, VNViewController* content, Commands commands)
    : QDialog(parent)
    , m_content(content)
    , m_commands(std::move(commands))
{
    setObjectName(QStringLiteral("formSheet"));
    setWindowModality(m_commands.windowStaysClosable ? Qt::NonModal : Qt::WindowModal);
    auto* navigation = qobject_cast<VNNavigationController*>(content);
    VNViewController* top = navigation && navigation->topViewController() ? navigation->topViewController() : content;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = content->view();
    // The dialog's title is also its name for screen readers: a screen without a title of
    // its own (a hub that titles each of its pages) gives the name of its view.
    setWindowTitle(top->title().isEmpty() ? m_view->accessibleName() : top->title());
    layout->addWidget(m_view);
    m_view->show();
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    // Sized by what it holds, not by the user: a fixed size also keeps the desktop from
    // drawing a resize handle along the sheet's bottom edge.
    setFixedSize(fittedSize(m_view, screen ? screen->availableGeometry().size() : QSize(1280, 800)));
    // Placed before it shows, where the desktop frames it.
    if (parent)
        VNViewController::placeOver(this, parent);
    connect(content, &QObject::destroyed, this, &VNFormSheet::contentGone);
    qApp->installEventFilter(this);
    VNKeyboard::setTargetOf(this, [this] { return startingControl(); });
}

QSize VNFormSheet::fittedSize(QWidget* content, const QSize& available)
{
    QSize size = content->sizeHint().expandedTo(content->minimumSizeHint());
    // A table shows every row rather than the few lines a scroll area asks for.
    for (VNTableView* table : content->findChildren<VNTableView*>())
        if (table->isVisibleTo(content))
            size.rheight()
                += std::max(0, table->contentHeight() + 2 * table->frameWidth() - table->sizeHint().height());
    size.setWidth(std::max(size.width(), kMinimumWidth));
    return size.boundedTo(QSize(int(available.width() * kLargestShare), int(available.height() * kLargestShare)));
}

void VNFormSheet::reject()
{
    if (m_closing || !m_content)
        return;
    if (auto* navigation = qobject_cast<VNNavigationController*>(m_content.data());
        navigation && navigation->viewControllers().size() > 1) {
        navigation->popViewController(true);
        return;
    }
    // The dialog closes when the screen goes; a cancel the screen refuses keeps it open.
    if (m_commands.cancel)
        m_commands.cancel();
    else
        m_content->dismissViewController(true);
}

void VNFormSheet::keyPressEvent(QKeyEvent* event)
{
    auto* navigation = qobject_cast<VNNavigationController*>(m_content.data());
    const bool onForm = !navigation || navigation->viewControllers().size() < 2;
    if (isReturn(event) && m_commands.accept && onForm) {
        m_commands.accept();
        return;
    }
    // Escape is the form's Cancel: while that cannot act (the first launch's form, which
    // only a session ends), neither does Escape.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && onForm && m_commands.cancel
        && m_commands.canCancel && !m_commands.canCancel()) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool VNFormSheet::eventFilter(QObject* watched, QEvent* event)
{
    // The desktop has framed the dialog: what it was to grow by meanwhile.
    if (event->type() == QEvent::Expose && m_growWhenExposed && watched == windowHandle() && isVisible()
        && windowHandle()->isExposed()) {
        m_growWhenExposed = false;
        growOnceLaidOut();
    }
    // A screen pushed onto the form's stack (a list of choices longer than the form) gets
    // the room its rows need, as the form's own screen did.
    if (event->type() == QEvent::Show && !m_closing && isVisible())
        if (auto* table = qobject_cast<VNTableView*>(watched); table && isAncestorOf(table)) {
            connect(table, &VNTableView::reloaded, this, &VNFormSheet::growOnceLaidOut, Qt::UniqueConnection);
            growOnceLaidOut();
        }
    // Return in a text field: the field takes it first (and hands its text to the screen),
    // then the screen's default command runs.
    if (event->type() == QEvent::KeyPress && isReturn(static_cast<QKeyEvent*>(event))) {
        auto* field = qobject_cast<QLineEdit*>(watched);
        if (field && field->window() == this && m_commands.accept) {
            m_returnedField = field;
            QPointer<VNFormSheet> self(this);
            QTimer::singleShot(0, this, [self] {
                auto* navigation = self ? qobject_cast<VNNavigationController*>(self->m_content.data()) : nullptr;
                if (self && !self->m_closing && self->m_commands.accept
                    && (!navigation || navigation->viewControllers().size() < 2))
                    self->m_commands.accept();
            });
        }
    }
    return QDialog::eventFilter(watched, event);
}

void VNFormSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    QTimer::singleShot(0, this, &VNFormSheet::settle);
}

void VNFormSheet::settle()
{
    for (VNTableView* table : findChildren<VNTableView*>())
        connect(table, &VNTableView::reloaded, this, &VNFormSheet::growOnceLaidOut, Qt::UniqueConnection);
    growToTables();
}

void VNFormSheet::growToTables()
{
    // What the layout still leaves a table to scroll, the dialog grows by, held to most of
    // the screen.
    int scrolled = 0;
    for (VNTableView* table : findChildren<VNTableView*>())
        if (table->isVisible())
            scrolled = std::max(scrolled, table->widget()->height() - table->viewport()->height());
    if (scrolled <= 0)
        return;
    // Only once the desktop has framed the dialog (VNViewController::placeOver): a size sent
    // before went out with the corner of the frame as its place, and the desktop moved the
    // dialog there, its title bar above the screen's edge.
    m_growWhenExposed = !windowHandle() || !windowHandle()->isExposed();
    if (m_growWhenExposed)
        return;
    const QScreen* shown = screen();
    const int limit = shown ? int(shown->availableGeometry().height() * kLargestShare) : height() + scrolled;
    const QSize grown(width(), std::max(height(), std::min(height() + scrolled, limit)));
    // About its middle: over its window, unless the user moved it.
    VNViewController::placeOver(this, this, grown);
}

void VNFormSheet::growOnceLaidOut()
{
    if (m_closing || !isVisible())
        return;
    QTimer::singleShot(0, this, [self = QPointer<VNFormSheet>(this)] {
        if (!self || self->m_closing)
            return;
        self->growToTables();
    });
}

bool VNFormSheet::event(QEvent* event)
{
    // Back from the alert a Return in a field brought up (a name is missing): the keyboard
    // goes back to that field, which gave it up to the Return.
    if (event->type() == QEvent::WindowActivate && !m_closing && m_returnedField)
        QTimer::singleShot(0, this, [self = QPointer<VNFormSheet>(this)] {
            if (!self || self->m_closing || !self->isActiveWindow())
                return;
            if (QLineEdit* field = self->m_returnedField.data(); field && field->isVisible())
                field->setFocus(Qt::OtherFocusReason);
            self->m_returnedField = nullptr;
        });
    // The presenter takes the screen's view back when it dismisses it.
    if (event->type() == QEvent::ChildRemoved && static_cast<QChildEvent*>(event)->child() == m_view.data())
        contentGone();
    return QDialog::event(event);
}

QWidget* VNFormSheet::startingControl()
{
    auto* navigation = qobject_cast<VNNavigationController*>(m_content.data());
    VNViewController* top
        = navigation && navigation->topViewController() ? navigation->topViewController() : m_content.data();
    QWidget* start = nullptr;
    if (top && top->isViewLoaded() && !m_closing) {
        QWidget* view = top->view();
        start = top->keyboardTarget();
        // A form is filled in: its first field first, unless the screen names its own start.
        if (start == VNKeyboard::firstControl(view))
            if (QWidget* field = VNKeyboard::firstField(view))
                start = field;
    }
    return VNKeyboard::usable(start) ? start : VNKeyboard::firstControl(this);
}

void VNFormSheet::contentGone()
{
    if (m_closing)
        return;
    m_closing = true;
    qApp->removeEventFilter(this);
    if (m_shield)
        m_shield->setActive(false);
    // An alert raised over the form outlives it (a session closed by opening another asks
    // about the one it closes): it stays where it is, and the form, hidden, with it.
    QWidget* staying = VNDialogOwner::shownOver(this);
    hide();
    // The keyboard goes back to where it was when the form opened, or stays with the alert.
    VNKeyboard::leave(this, staying ? staying : parentWidget());
    VNDialogOwner::deleteLaterOnceAlone(this);
}
