#include "KZTextFieldCell.h"

#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>

namespace {

constexpr int kTitleGap = 8;
// A short title (Name, Genre, Author) takes this much, a longer one half the row: the
// fields of a form start in line.
constexpr int kShortTitleWidth = 80;

} // namespace

KZTextFieldCell::KZTextFieldCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Default, {}, parent)
    , m_field(new QLineEdit(this))
{
    // The field keeps its frame, as the decimal fields do: with the title beside it and no
    // placeholder, an empty field shows nothing else of where to type.
    setFocusProxy(m_field);
    m_field->installEventFilter(this);
    // Return and the loss of the keyboard both end editing. Return keeps the keyboard on the
    // field, whatever became of the edit: a refused one is typed again there.
    connect(m_field, &QLineEdit::editingFinished, this, &KZTextFieldCell::commitEditing);
    connect(m_field, &QLineEdit::returnPressed, this, &KZTextFieldCell::commitEditing);
}

KZTextFieldCell::~KZTextFieldCell()
{
    // The field outlives this part of the cell: destroyed with the widget below, it loses
    // the keyboard and ends its edit then, which must not reach a cell that is gone (nor
    // write a half-typed value while a form is torn down).
    disconnect(m_field, nullptr, this, nullptr);
}

void KZTextFieldCell::commitEditing()
{
    // Qt also ends editing when focus leaves an unchanged field; only edits report.
    if (m_field->isModified()) {
        m_field->setModified(false);
        valueDidChange();
    }
}

KZTextFieldCell* KZTextFieldCell::create() { return new KZTextFieldCell; }

QVariant KZTextFieldCell::value() const { return m_field->text(); }

void KZTextFieldCell::setValue(const QVariant& value)
{
    // The value written back after an edit is most often what the field shows: its caret and
    // selection stay as the user left them (the edit ends also when the window goes behind
    // another, and the user comes back to type on).
    const QString text = value.toString();
    if (m_field->text() == text)
        return;
    const bool editing = m_field->window()->focusWidget() == m_field;
    const int at = m_field->cursorPosition();
    m_field->setText(text);
    if (editing)
        m_field->setCursorPosition(std::min(at, int(text.size())));
    else
        m_field->home(false);
}

bool KZTextFieldCell::eventFilter(QObject* watched, QEvent* event)
{
    // A field the user left shows its text from the start, as it is read (a long secret's
    // dots too), not scrolled to where the cursor was left at the end. Another window or a
    // menu taking the keyboard for a while leaves the edit as it was.
    if (watched == m_field && event->type() == QEvent::FocusOut) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            m_field->home(false);
    }
    return VNTableViewCell::eventFilter(watched, event);
}

void KZTextFieldCell::setTitleText(const QString& title)
{
    // Beside the field, not inside it: a filled field still says what it holds.
    VNTableViewCell::setTitleText(title);
    layoutSubviews();
}

void KZTextFieldCell::layoutSubviews()
{
    VNTableViewCell::layoutSubviews();
    if (!m_field)
        return;
    const QRect content = contentRect();
    QLabel* title = textLabel();
    int fieldLeft = content.x();
    if (!title->text().isEmpty()) {
        // The title beside the field (a long one wraps in its half); the field takes the rest.
        title->setWordWrap(true);
        const int needed = title->fontMetrics().horizontalAdvance(title->text()) + 2 * title->margin() + 1;
        const int half = content.width() / 2;
        const int titleWidth = needed <= kShortTitleWidth ? std::min(kShortTitleWidth, half) : half;
        title->setGeometry(content.x(), 0, titleWidth, height());
        fieldLeft += titleWidth + kTitleGap;
    }
    // As tall as its text and frame want, in the middle of the row.
    const int fieldHeight = std::min(content.height(), m_field->sizeHint().height());
    m_field->setGeometry(
        fieldLeft, (height() - fieldHeight) / 2, std::max(0, content.right() + 1 - fieldLeft), fieldHeight);
}
