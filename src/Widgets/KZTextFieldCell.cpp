#include "KZTextFieldCell.h"

#include <QLabel>
#include <QLineEdit>

#include <algorithm>

namespace {

constexpr int kTitleGap = 8;

} // namespace

KZTextFieldCell::KZTextFieldCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Default, {}, parent)
    , m_field(new QLineEdit(this))
{
    m_field->setFrame(false);
    setFocusProxy(m_field);
    // Return and the loss of the keyboard both end editing.
    connect(m_field, &QLineEdit::editingFinished, this, &KZTextFieldCell::commitEditing);
    connect(m_field, &QLineEdit::returnPressed, m_field, &QLineEdit::clearFocus);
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

void KZTextFieldCell::setValue(const QVariant& value) { m_field->setText(value.toString()); }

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
    if (title->text().isEmpty()) {
        m_field->setGeometry(content);
        return;
    }
    // The title as wide as it needs, up to half the row (a longer one wraps); the field
    // takes the rest.
    title->setWordWrap(true);
    const int needed = title->fontMetrics().horizontalAdvance(title->text()) + 2 * title->margin() + 1;
    const int titleWidth = std::min(needed, content.width() / 2);
    title->setGeometry(content.x(), 0, titleWidth, height());
    const int fieldLeft = content.x() + titleWidth + kTitleGap;
    m_field->setGeometry(fieldLeft, content.y(), std::max(0, content.right() + 1 - fieldLeft), content.height());
}
