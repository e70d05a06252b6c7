#include "KZMenuButtonCell.h"

#include "Log.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>

void KZGradientButton::paintEvent(QPaintEvent* event)
{
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(0, 0, 0, height());
        const bool down = isHighlighted();
        gradient.setColorAt(0, down ? QColor(0x50, 0x50, 0x50) : QColor(0x6a, 0x6a, 0x6a));
        gradient.setColorAt(1, down ? QColor(0x20, 0x20, 0x20) : QColor(0x38, 0x38, 0x38));
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
    VNButton::paintEvent(event);
}

QRectF KZGradientButton::imageRectForContentRect(const QRectF& contentRect) const
{
    const QSizeF size = currentImage().size();
    return QRectF(contentRect.left() + 12, contentRect.center().y() - size.height() / 2, size.width(), size.height());
}

KZMenuButtonCell::KZMenuButtonCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Default, {}, parent)
    , m_button(new KZGradientButton(this))
{
    setSelectionStyle(SelectionStyle::None);
    textLabel()->hide();
    m_button->setTitleColor(QColor(0x40, 0x40, 0x40), VNControl::Normal);
    m_button->setTitleColor(Qt::white, VNControl::Highlighted);
    // The button's own press ends at the row, wherever the row sits in the table.
    m_button->addTarget([this](VNControl*, unsigned) { rowPressed(); }, VNControl::TouchUpInside);
    setButtonStyle(0);
}

KZMenuButtonCell* KZMenuButtonCell::create() { return new KZMenuButtonCell; }

void KZMenuButtonCell::setButtonStyle(int style)
{
    if (style == 2) {
        m_button->setTitleColor(m_button->titleColorForState(VNControl::Highlighted), VNControl::Normal);
        m_styleImageName = "popOverRed.png";
    } else {
        m_styleImageName = "popOverWhite.png";
    }
    m_button->setImage(VNImage::named(m_styleImageName), VNControl::Normal);
}

int KZMenuButtonCell::buttonStyle() const
{
    logLine("No correct getter [KZMenuButton buttonStyle] implemented");
    return 0;
}

void KZMenuButtonCell::layoutSubviews()
{
    VNTableViewCell::layoutSubviews();
    if (m_button)
        m_button->setGeometry(rect().adjusted(2, 2, -2, -2));
}
