#pragma once

#include "VNTableViewCell.h"

#include <QLineEdit>

#include <optional>

// The decimal cell's field: every edit by typing or pasting goes through the filter;
// its context menu and drops are off, so nothing else can put text in.
class KZDecimalTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit KZDecimalTextField(QWidget* parent = nullptr);

    // The text after replacing [start, start + length) of text with typed, or nullopt
    // when the edit is refused: only digits and one point, at most 7 characters typed
    // one by one, at most 3 decimals, and a point put in after three integer digits.
    static std::optional<QString> filter(const QString& text, int start, int length, const QString& typed);

signals:
    void returnWithText();
    // The field lost the keyboard.
    void focusLeft();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void insertFiltered(const QString& typed);
};

// A row with a field for a number with up to three decimals; Return, the loss of the
// keyboard and the table's endEditing report it.
class KZDecimalTextFieldCell : public VNTableViewCell {
    Q_OBJECT
public:
    explicit KZDecimalTextFieldCell(QWidget* parent = nullptr);
    static KZDecimalTextFieldCell* create();

    KZDecimalTextField* txtField() const { return m_field; }
    QVariant value() const override { return m_value; }
    void setValue(const QVariant& value) override;
    void commitEditing() override;

private:
    KZDecimalTextField* m_field;
    double m_value = 0;
};
