#include "KZTextFieldCell.h"

#include <QLineEdit>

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
    m_field->setPlaceholderText(title);
    nameControl(title);
}

void KZTextFieldCell::layoutSubviews()
{
    VNTableViewCell::layoutSubviews();
    if (m_field)
        m_field->setGeometry(contentRect());
}
