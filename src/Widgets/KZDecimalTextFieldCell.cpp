#include "KZDecimalTextFieldCell.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>

KZDecimalTextField::KZDecimalTextField(QWidget* parent)
    : QLineEdit(parent)
{
    setAcceptDrops(false);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setMinimumWidth(90);
}

std::optional<QString> KZDecimalTextField::filter(const QString& text, int start, int length, const QString& typed)
{
    for (QChar c : typed)
        if (!((c >= '0' && c <= '9') || c == '.'))
            return std::nullopt;
    start = std::clamp(start, 0, int(text.size()));
    length = std::clamp(length, 0, int(text.size()) - start);
    QString result = text;
    result.replace(start, length, typed);
    const QStringList parts = result.split('.');
    if (length == 0 && text.size() > 6)
        return std::nullopt;
    if (typed == "." && text.isEmpty())
        return std::nullopt;
    if (parts.size() > 2)
        return std::nullopt;
    if (parts.size() == 2 && parts[1].size() > 3)
        return std::nullopt;
    if (text.size() == 3 && !text.contains('.') && !typed.isEmpty() && typed != ".") {
        // The point goes in first; the typed text lands behind it.
        QString pointed = text + ".";
        if (start == 3)
            pointed += typed;
        else
            pointed.replace(start, length, typed);
        return pointed;
    }
    return result;
}

void KZDecimalTextField::insertFiltered(const QString& typed)
{
    int start = cursorPosition();
    int length = 0;
    if (hasSelectedText()) {
        start = selectionStart();
        length = int(selectedText().size());
    }
    const std::optional<QString> next = filter(text(), start, length, typed);
    if (!next)
        return;
    const int cursor = int(next->size()) - (int(text().size()) - (start + length));
    setText(*next);
    setCursorPosition(std::clamp(cursor, 0, int(next->size())));
}

void KZDecimalTextField::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit returnWithText();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        insertFiltered(QGuiApplication::clipboard()->text());
        return;
    }
    const QString typed = event->text();
    const bool printable = !typed.isEmpty() && typed.at(0).isPrint();
    if (printable && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        insertFiltered(typed);
        return;
    }
    // Deletion and cursor keys go through unfiltered, as on the platform's field.
    QLineEdit::keyPressEvent(event);
}

void KZDecimalTextField::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    emit focusLeft();
}

void KZDecimalTextField::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

KZDecimalTextFieldCell::KZDecimalTextFieldCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Value1, {}, parent)
    , m_field(new KZDecimalTextField)
{
    setAccessoryView(m_field);
    setFocusProxy(m_field);
    // Return ends the edit and keeps the keyboard on the field, as a text field's does.
    connect(m_field, &KZDecimalTextField::returnWithText, this, &KZDecimalTextFieldCell::commitEditing);
    connect(m_field, &KZDecimalTextField::focusLeft, this, &KZDecimalTextFieldCell::commitEditing);
}

void KZDecimalTextFieldCell::commitEditing()
{
    // Only what differs from what the cell shows for its value is an edit.
    if (m_field->text() == QString::asprintf("%.3f", m_value))
        return;
    bool ok = false;
    const double parsed = m_field->text().toDouble(&ok);
    // Text the filter let through that is still not a number ("" or a lone point left
    // by deleting) keeps the last number instead of reporting zero.
    if (ok)
        m_value = parsed;
    valueDidChange();
    setValue(m_value);
}

KZDecimalTextFieldCell* KZDecimalTextFieldCell::create() { return new KZDecimalTextFieldCell; }

void KZDecimalTextFieldCell::setValue(const QVariant& value)
{
    m_value = value.toDouble();
    // While the user is in the field (its window behind another for a while), what they typed
    // for this very value stays as typed, caret and all; it is laid out once they leave.
    bool ok = false;
    const double typed = m_field->text().toDouble(&ok);
    if (m_field->window()->focusWidget() == m_field && ok && typed == m_value)
        return;
    m_field->setText(QString::asprintf("%.3f", m_value));
}
