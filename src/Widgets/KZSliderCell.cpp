/*
 * Maps a double range onto a QSlider of kSteps integer positions: setValue writes the position
 * with signals blocked, and any position change made outside setValue converts back and reports.
 */
#include "KZSliderCell.h"

#include <QSignalBlocker>
#include <QSlider>

#include <cmath>

namespace {

constexpr int kSteps = 10000;

} // namespace

KZSliderCell::KZSliderCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Value1, {}, parent)
    , m_slider(new QSlider(Qt::Horizontal))
{
    m_slider->setRange(0, kSteps);
    m_slider->setMinimumWidth(140);
    setAccessoryView(m_slider);
    setFocusProxy(m_slider);
    // Only the user's moves report; values written by the table do not.
    connect(m_slider, &QSlider::valueChanged, this, [this] {
        m_value = sliderValue();
        valueDidChange();
    });
}

KZSliderCell* KZSliderCell::create() { return new KZSliderCell; }

void KZSliderCell::setRange(double minimum, double maximum)
{
    m_minimum = minimum;
    // An empty or inverted range becomes one unit wide so setValue never divides by zero: 5 and 5
    // become 5 to 6.
    m_maximum = maximum > minimum ? maximum : minimum + 1;
    setValue(m_value);
}

double KZSliderCell::sliderValue() const
{
    // The slider holds a single-precision value, as the platform's does.
    return float(m_minimum + (m_maximum - m_minimum) * m_slider->value() / kSteps);
}

void KZSliderCell::setValue(const QVariant& value)
{
    m_value = value.toDouble();
    // Example: range 0 to 2 and value 0.5 give t 0.25 and position 2500; a value outside the range
    // pins the slider to an end.
    const double t = std::clamp((m_value - m_minimum) / (m_maximum - m_minimum), 0.0, 1.0);
    QSignalBlocker block(m_slider);
    m_slider->setValue(int(std::lround(t * kSteps)));
}
