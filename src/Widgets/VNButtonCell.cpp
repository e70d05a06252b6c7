/*
 * A table row holding one push button that fills the content area; the button's text serves as
 * both the row's title and its value, and a click is passed on as a press of the row.
 */
#include "VNButtonCell.h"

#include <QPushButton>

VNButtonCell::VNButtonCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Default, {}, parent)
    , m_button(new QPushButton(this))
{
    // With the button as focus proxy, focusing the row focuses the button, so the keyboard presses
    // it.
    setFocusProxy(m_button);
    connect(m_button, &QPushButton::clicked, this, [this] { rowPressed(); });
}

VNButtonCell* VNButtonCell::create() { return new VNButtonCell; }

QVariant VNButtonCell::value() const { return m_button->text(); }

void VNButtonCell::setValue(const QVariant& value) { m_button->setText(value.toString()); }

void VNButtonCell::setTitleText(const QString& title) { m_button->setText(title); }

void VNButtonCell::layoutSubviews()
{
    VNTableViewCell::layoutSubviews();
    if (m_button)
        m_button->setGeometry(contentRect());
}
