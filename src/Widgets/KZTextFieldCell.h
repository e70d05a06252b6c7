#pragma once

#include "VNTableViewCell.h"

class QLineEdit;

// A row that is a text field: the row title stands beside it (and names it for screen
// readers), its text is the value, reported when editing ends (Return or the loss of the
// keyboard) or the table asks.
class KZTextFieldCell : public VNTableViewCell {
    Q_OBJECT
public:
    explicit KZTextFieldCell(QWidget* parent = nullptr);
    ~KZTextFieldCell() override;
    static KZTextFieldCell* create();

    QLineEdit* textField() const { return m_field; }
    QVariant value() const override;
    void setValue(const QVariant& value) override;
    void commitEditing() override;
    void setTitleText(const QString& title) override;
    void layoutSubviews() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* m_field;
};
