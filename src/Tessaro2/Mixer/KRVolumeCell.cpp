/*
 * A table row holding a rotating knob for a level from 0 to 1, with a label beside it. The knob
 * alone holds the value, and value() and setValue() read and write it. Each ValueChanged from the
 * knob, whether turned by the user or set through the attached accessibility control, refreshes
 * the label and reports through valueDidChange. setValue refreshes the label directly.
 */
#include "KRVolumeCell.h"

#include "KRControlAccess.h"
#include "KRMixerFormat.h"

#include "VNNibRegistry.h"
#include "VNRotatingButton.h"

#include <QLabel>

KRVolumeCell::KRVolumeCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Default, {}, parent)
    , m_knob(new VNRotatingButton(this))
    , m_offLabel(new QLabel(tr("off"), this))
{
    m_offLabel->setObjectName("offLabel");
    m_offLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setSelectionStyle(SelectionStyle::None);
    m_knob->setObjectName("volumeKnob");
    VNRotatingButton* knob = m_knob;
    // The setter sends ValueChanged itself, so a level set through this control takes the same
    // path as a turn of the knob.
    KRValueControl::attach(knob, tr("Send level"),
        { [knob] { return double(knob->volume()); },
            [knob](double level) {
                knob->setVolume(float(level));
                knob->sendActions(VNControl::ValueChanged);
            },
            0.0, 1.0, 0.02, 0.5 });
    m_knob->addTarget(
        [this](VNControl*, unsigned) {
            updateOffLabel();
            valueDidChange();
        },
        VNControl::ValueChanged);
    updateOffLabel();
}

KRVolumeCell* KRVolumeCell::create() { return new KRVolumeCell; }

void KRVolumeCell::registerCellClass()
{
    VNTableViewCell::registerCellClasses();
    if (!VNNibRegistry::hasNib("KRVolumeCell"))
        VNNibRegistry::registerNib("KRVolumeCell", [] { return KRVolumeCell::create(); });
}

QVariant KRVolumeCell::value() const { return double(m_knob->volume()); }

void KRVolumeCell::setValue(const QVariant& value)
{
    m_knob->setVolume(value.toFloat());
    updateOffLabel();
}

void KRVolumeCell::updateOffLabel()
{
    // Highlighted: the text colour of a selected row, so the row reads "off"; a send that
    // is up shows its level as the strips show theirs.
    const float level = m_knob->volume();
    // Levels below 0.0001, including 0, count as off; anything above shows its formatted level.
    const bool off = level < 0.0001f;
    m_offLabel->setText(off ? tr("off") : KRMixerFormat::volumeLabel(level));
    m_offLabel->setForegroundRole(off ? QPalette::Highlight : QPalette::WindowText);
    m_offLabel->setProperty("highlighted", off);
}

void KRVolumeCell::layoutSubviews()
{
    VNTableViewCell::layoutSubviews();
    // The knob is square and at most 40 tall. In a 320 by 44 row the side is 40, the knob sits at
    // x 268, the level label spans x 208 to 264, and the text label spans 12 to 204. In a 30-high
    // row the side is 26.
    const int side = std::min(height() - 4, 40);
    m_knob->setGeometry(width() - side - 12, (height() - side) / 2, side, side);
    m_offLabel->setGeometry(width() - side - 72, 0, 56, height());
    if (textLabel())
        textLabel()->setGeometry(12, 0, std::max(0, width() - side - 88), height());
    // Rebuilt on every layout, so the name follows the row's current text once willDisplayCell
    // lays the cell out again.
    m_knob->setAccessibleName(tr("Send level %1").arg(textLabel() ? textLabel()->text() : QString()));
}
