#include "VNAlertView.h"

#include "VNAlertViewDelegate.h"
#include "VNDialogOwner.h"
#include "VNFormSheet.h"
#include "VNKeyboard.h"
#include "VNViewController.h"
#include "VNWrappingLabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace {

// The desktop's title bar draws the title beside its icon and buttons: an alert leaves
// room for them, so that its title reads whole there as it does inside.
constexpr int kTitleBarChrome = 160;
constexpr int kNarrowest = 300;
constexpr int kWidest = 720;

bool isPlain(const QKeyEvent* key) { return (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier; }

VNAlertView::Presenter& presenter()
{
    static VNAlertView::Presenter p;
    return p;
}

QWidget* hostWindow()
{
    // Over the dialog the user is in (a form that says what it lacks), so that closing the
    // alert gives the keyboard back to that dialog; else over the main window.
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    // A form that keeps its window's input without being modal to it (so that the window can
    // still be closed) is the dialog the user is in all the same.
    if (auto* form = qobject_cast<VNFormSheet*>(QApplication::activeWindow()))
        return form;
    if (VNViewController* root = VNViewController::rootViewController())
        if (root->isViewLoaded())
            return root->view()->window();
    return QApplication::activeWindow();
}

} // namespace

void VNAlertView::setPresenter(Presenter p) { presenter() = std::move(p); }

VNAlertView::VNAlertView(const QString& title, const QString& message, VNAlertViewDelegate* delegate,
    const QString& cancelButtonTitle, const QStringList& otherButtonTitles)
    : QDialog(hostWindow())
    // Wrapped at spaces only: a file name in the message reads whole.
    , m_titleLabel(new VNWrappingLabel(title))
    , m_messageLabel(new VNWrappingLabel(message))
    , m_delegate(delegate)
{
    VNKeyboard::install();
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    QFont bold = m_titleLabel->font();
    bold.setBold(true);
    m_titleLabel->setFont(bold);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_messageLabel->setAlignment(Qt::AlignCenter);
    m_messageLabel->setVisible(!message.trimmed().isEmpty());
    const int titleWidth = QFontMetrics(bold).horizontalAdvance(title);
    setMinimumWidth(std::clamp(titleWidth + kTitleBarChrome, kNarrowest, kWidest));

    QStringList titles;
    if (!cancelButtonTitle.isEmpty()) {
        m_cancelButtonIndex = 0;
        titles << cancelButtonTitle;
    }
    if (!otherButtonTitles.isEmpty())
        m_firstOtherButtonIndex = int(titles.size());
    titles << otherButtonTitles;

    // Two buttons side by side, more in a column, as the platform lays them out.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_titleLabel);
    layout->addWidget(m_messageLabel);
    QBoxLayout* row = titles.size() == 2 ? static_cast<QBoxLayout*>(new QHBoxLayout) : new QVBoxLayout;
    for (int i = 0; i < titles.size(); ++i) {
        auto* button = new QPushButton(titles[i]);
        button->installEventFilter(this);
        connect(button, &QPushButton::clicked, this, [this, i] { dismissWithClickedButtonIndex(i); });
        m_buttons.push_back(button);
        row->addWidget(button);
    }
    // Return presses the default button: the first other one, or the only one there is.
    if (m_firstOtherButtonIndex >= 0)
        m_buttons[m_firstOtherButtonIndex]->setDefault(true);
    else if (m_buttons.size() == 1)
        m_buttons.front()->setDefault(true);
    layout->addLayout(row);
}

void VNAlertView::setAlertViewStyle(Style style)
{
    m_style = style;
    if (style != Default && !m_textField)
        addTextField();
    if (m_textField)
        m_textField->setEchoMode(style == SecureTextInput ? QLineEdit::Password : QLineEdit::Normal);
}

void VNAlertView::setDestructiveButtonIndex(int index, const QString& consequence)
{
    if (QPushButton* old = buttonAtIndex(m_destructiveButtonIndex))
        VNKeyboard::setDestructive(old, false);
    m_destructiveButtonIndex = buttonAtIndex(index) ? index : -1;
    QPushButton* destructive = buttonAtIndex(m_destructiveButtonIndex);
    if (!destructive)
        return;
    VNKeyboard::setDestructive(destructive);
    destructive->setAccessibleDescription(
        consequence.isEmpty() ? tr("Destroys what it names; cannot be undone") : consequence);
    QPalette palette = destructive->palette();
    palette.setColor(QPalette::ButtonText, QColor(0xc0, 0x20, 0x20));
    destructive->setPalette(palette);
    if (destructive->isDefault()) {
        destructive->setDefault(false);
        if (QPushButton* cancel = buttonAtIndex(m_cancelButtonIndex))
            cancel->setDefault(true);
    }
}

int VNAlertView::defaultButtonIndex() const
{
    for (int i = 0; i < numberOfButtons(); ++i)
        if (m_buttons[size_t(i)]->isDefault())
            return i;
    return -1;
}

QString VNAlertView::title() const { return m_titleLabel->text(); }

QString VNAlertView::message() const { return m_messageLabel->text(); }

QString VNAlertView::buttonTitleAtIndex(int index) const
{
    return index >= 0 && index < numberOfButtons() ? m_buttons[index]->text() : QString();
}

QPushButton* VNAlertView::buttonAtIndex(int index) const
{
    return index >= 0 && index < numberOfButtons() ? m_buttons[index] : nullptr;
}

QLineEdit* VNAlertView::textFieldAtIndex(int index) const
{
    if (index != 0 || !m_textField || m_style == Default)
        throw std::out_of_range("textFieldAtIndex: index out of range for this alert style");
    return m_textField;
}

QLineEdit* VNAlertView::addTextField()
{
    if (m_textField)
        return m_textField;
    m_textField = new QLineEdit;
    // Screen readers name the field after what the alert asks ("Save As...", "New Sound Kit").
    m_textField->setAccessibleName(title());
    m_textField->setClearButtonEnabled(true);
    m_textField->setMinimumWidth(240);
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    layout->insertWidget(2, m_textField);
    connect(m_textField, &QLineEdit::textChanged, this, &VNAlertView::updateFirstOtherButton);
    connect(m_textField, &QLineEdit::returnPressed, this, &VNAlertView::textFieldDidReturn);
    // Tab goes from the field to the buttons, in the order they are shown.
    if (!m_buttons.empty())
        setTabOrder(m_textField, m_buttons.front());
    return m_textField;
}

QLineEdit* VNAlertView::singleTextFieldAtIndex(int index, const char* reason) const
{
    if (index > 0)
        throw std::out_of_range(reason);
    return m_textField;
}

void VNAlertView::textFieldDidReturn()
{
    // The platform taps the first other button even while it is disabled; we honour the
    // delegate's answer, so a blank name cannot be saved by Return.
    // Never a destructive one.
    const int index = m_cancelButtonIndex + 1;
    QPushButton* first = buttonAtIndex(index);
    if (first && first->isEnabled() && index != m_destructiveButtonIndex)
        dismissWithClickedButtonIndex(index);
}

void VNAlertView::updateFirstOtherButton()
{
    if (m_firstOtherButtonIndex < 0)
        return;
    bool enabled = true;
    if (m_delegate && m_delegate->respondsToShouldEnableFirstOtherButton())
        enabled = m_delegate->alertViewShouldEnableFirstOtherButton(this);
    m_buttons[m_firstOtherButtonIndex]->setEnabled(enabled);
}

void VNAlertView::show()
{
    if (m_shown || m_dismissed)
        return;
    m_shown = true;
    willShow();
    if (m_delegate)
        m_delegate->willPresentAlertView(this);
    updateFirstOtherButton();
    QWidget* before = QApplication::focusWidget();
    // An alert is as large as what it says; a fixed size also keeps the desktop from
    // drawing a resize handle along its bottom edge.
    adjustSize();
    setFixedSize(size());
    // The keyboard starts on the default button, else on the harmless one: never on a
    // destructive button the user did not move to. An alert that asks for text is typed
    // into at once (were a button to have it, the Space of a typed name would press it).
    QWidget* start = nullptr;
    if (m_textField) {
        start = m_textField;
    } else {
        int first = defaultButtonIndex() >= 0 ? defaultButtonIndex() : harmlessButtonIndex();
        for (int i = 0; first < 0 && i < numberOfButtons(); ++i)
            if (i != m_destructiveButtonIndex)
                first = i;
        start = buttonAtIndex(first);
    }
    // Where the alert's keyboard goes whenever it has nothing better, as at its start.
    VNKeyboard::setTargetOf(this, [start = QPointer<QWidget>(start)] { return start.data(); });
    if (presenter())
        presenter()(this);
    else
        open();
    // The alert has the keyboard as it shows, whatever the desktop does with a new
    // window: keys meant for it must not reach the screen behind.
    if (isVisible()) {
        raise();
        activateWindow();
    }
    VNKeyboard::enter(this, start, before);
    if (m_delegate)
        m_delegate->didPresentAlertView(this);
}

void VNAlertView::dismissWithClickedButtonIndex(int index, bool)
{
    if (m_dismissed)
        return;
    m_dismissed = true;
    // The delegate may replace itself while being told; read it at each step.
    if (m_delegate)
        m_delegate->alertViewClickedButtonAtIndex(this, index);
    if (m_delegate)
        m_delegate->alertViewWillDismissWithButtonIndex(this, index);
    QDialog::hide();
    m_shown = false;
    // Another alert shown at the same time takes the keyboard next: the window behind it
    // answers no key while it is up. Else the window the user was in takes the keyboard
    // back, whether or not a window manager hands it on.
    QWidget* modal = QApplication::activeModalWidget();
    VNKeyboard::leave(this, modal && modal != this && modal->isVisible() ? modal : parentWidget());
    if (m_delegate)
        m_delegate->alertViewDidDismissWithButtonIndex(this, index);
    // An alert raised over this one stays up until answered.
    VNDialogOwner::deleteLaterOnceAlone(this);
}

int VNAlertView::harmlessButtonIndex() const
{
    if (m_cancelButtonIndex >= 0)
        return m_cancelButtonIndex;
    // A lone button only acknowledges what the alert says.
    return numberOfButtons() == 1 && m_destructiveButtonIndex != 0 ? 0 : -1;
}

void VNAlertView::reject()
{
    if (const int index = harmlessButtonIndex(); index >= 0)
        dismissWithClickedButtonIndex(index);
}

bool VNAlertView::eventFilter(QObject* watched, QEvent* event)
{
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return QDialog::eventFilter(watched, event);
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (!isPlain(key))
        return QDialog::eventFilter(watched, event);
    // Space is play and stop to the user, never a reason to destroy something. (Return on
    // the focused button presses it: a rule of the whole widget kit.)
    if ((key->key() == Qt::Key_Space || key->key() == Qt::Key_Select) && VNKeyboard::isDestructive(button))
        return true;
    return QDialog::eventFilter(watched, event);
}
