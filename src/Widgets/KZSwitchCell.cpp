/*
 * Puts a checkbox in the accessory slot as the row's switch. The user's clicks report through
 * valueDidChange, while setOn changes the state with the checkbox's signals silenced.
 */
#include "KZSwitchCell.h"

#include <QCheckBox>
#include <QSignalBlocker>

KZSwitchCell::KZSwitchCell(CellStyle style, const QString& reuseIdentifier, QWidget* parent)
    : VNTableViewCell(style, reuseIdentifier, parent)
    , m_switch(new QCheckBox)
{
    setAccessoryView(m_switch);
    setFocusProxy(m_switch);
    // Only the user's toggles report; values written by the table do not.
    connect(m_switch, &QCheckBox::clicked, this, [this] { valueDidChange(); });
}

KZSwitchCell* KZSwitchCell::create() { return new KZSwitchCell; }

bool KZSwitchCell::isOn() const { return m_switch->isChecked(); }

void KZSwitchCell::setOn(bool on)
{
    // Blocks every signal of the switch until the end of this scope, so a state written here emits
    // nothing.
    QSignalBlocker block(m_switch);
    m_switch->setChecked(on);
}
