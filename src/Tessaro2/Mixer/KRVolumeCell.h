#pragma once

// A table row with a level knob (0..1), used for send levels: turning the knob (mouse,
// wheel, arrow keys; a double-click back to 0.5) reports the new level as a float. Its
// label shows the level in dB, or a lit "off" while the level is below 0.0001.
// Registered with the tables as "KRVolumeCell". Main thread only.

#include "VNTableViewCell.h"

class QLabel;
class VNRotatingButton;

class KRVolumeCell : public VNTableViewCell {
    Q_OBJECT
public:
    explicit KRVolumeCell(QWidget* parent = nullptr);
    static KRVolumeCell* create();
    // Lets the tables make cells of this class by name (once; later calls do nothing).
    static void registerCellClass();

    VNRotatingButton* knob() const { return m_knob; }
    QLabel* offLabel() const { return m_offLabel; }
    QVariant value() const override;
    void setValue(const QVariant& value) override;
    void layoutSubviews() override;

private:
    void updateOffLabel();

    VNRotatingButton* m_knob;
    QLabel* m_offLabel;
};
