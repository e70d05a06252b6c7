#include "KRVolumeCell.h"

#include "KRControlAccess.h"

#include "VNNibRegistry.h"
#include "VNRotatingButton.h"

#include <QLabel>

KRVolumeCell::KRVolumeCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Default, {}, parent)
    , m_knob(new VNRotatingButton(this))
{
    setSelectionStyle(SelectionStyle::None);
    m_knob->setObjectName("volumeKnob");
    VNRotatingButton* knob = m_knob;
    KRValueControl::attach(knob, tr("Send level"), {[knob] { return double(knob->volume()); },
                                                       [knob](double level) {
                                                           knob->setVolume(float(level));
                                                           knob->sendActions(VNControl::ValueChanged);
                                                       },
                                                       0.0, 1.0, 0.02, 0.5});
    m_knob->addTarget([this](VNControl*, unsigned) { valueDidChange(); }, VNControl::ValueChanged);
}

KRVolumeCell* KRVolumeCell::create() { return new KRVolumeCell; }

void KRVolumeCell::registerCellClass()
{
    VNTableViewCell::registerCellClasses();
    if (!VNNibRegistry::hasNib("KRVolumeCell"))
        VNNibRegistry::registerNib("KRVolumeCell", [] { return KRVolumeCell::create(); });
}

QVariant KRVolumeCell::value() const { return double(m_knob->volume()); }

void KRVolumeCell::setValue(const QVariant& value) { m_knob->setVolume(value.toFloat()); }

void KRVolumeCell::layoutSubviews()
{
    VNTableViewCell::layoutSubviews();
    const int side = std::min(height() - 4, 40);
    m_knob->setGeometry(width() - side - 12, (height() - side) / 2, side, side);
    if (textLabel())
        textLabel()->setGeometry(12, 0, std::max(0, width() - side - 36), height());
    m_knob->setAccessibleName(tr("Send level %1").arg(textLabel() ? textLabel()->text() : QString()));
}
