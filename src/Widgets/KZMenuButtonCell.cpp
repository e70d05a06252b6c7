/*
 * Draws a menu row as a rounded gradient button with a style image at its left and routes the
 * button's press to the row. setButtonStyle picks the image and gradient colours; the menu
 * controller's cellForRow then sets the title and its colour.
 */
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
        // While highlighted, both ends are darkened to 80 % of their brightness.
        gradient.setColorAt(0, down ? m_top.darker(125) : m_top);
        gradient.setColorAt(1, down ? m_bottom.darker(125) : m_bottom);
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
    VNButton::paintEvent(event);
}

void KZGradientButton::setGradient(const QColor& top, const QColor& bottom)
{
    m_top = top;
    m_bottom = bottom;
    update();
}

QRectF KZGradientButton::imageRectForContentRect(const QRectF& contentRect) const
{
    const QSizeF size = currentImage().size();
    // Example: a content rect from y 0 to 40 and a 20 by 20 image give a rect at the left edge
    // plus 12, y 10, centred vertically.
    return QRectF(contentRect.left() + 12, contentRect.center().y() - size.height() / 2, size.width(), size.height());
}

KZMenuButtonCell::KZMenuButtonCell(QWidget* parent)
    : VNTableViewCell(CellStyle::Default, {}, parent)
    , m_button(new KZGradientButton(this))
{
    setSelectionStyle(SelectionStyle::None);
    textLabel()->hide();
    m_button->setTitleColor(palette().color(QPalette::ButtonText), VNControl::Normal);
    m_button->setTitleColor(Qt::white, VNControl::Highlighted);
    // The button's own press ends at the row, wherever the row sits in the table.
    m_button->addTarget([this](VNControl*, unsigned) { rowPressed(); }, VNControl::TouchUpInside);
    setButtonStyle(0);
}

KZMenuButtonCell* KZMenuButtonCell::create() { return new KZMenuButtonCell; }

void KZMenuButtonCell::setButtonStyle(int style)
{
    if (style == 2) {
        // The destructive style copies the highlighted title colour, white as the constructor sets
        // it, into the normal state.
        m_button->setTitleColor(m_button->titleColorForState(VNControl::Highlighted), VNControl::Normal);
        m_styleImageName = "popOverRed.png";
    } else {
        m_styleImageName = "popOverWhite.png";
    }
    // The faces under the marks: red for destructive, graphite for cancel, the palette's
    // button otherwise.
    const QColor button = palette().color(QPalette::Button);
    // Styles other than 2 and 6 fall back to a gradient from the palette's button colour, lighter
    // at the top and darker at the bottom.
    if (style == 2)
        m_button->setGradient(QColor(0xe0, 0x4a, 0x40), QColor(0xa8, 0x22, 0x1c));
    else if (style == 6)
        m_button->setGradient(QColor(0x6a, 0x6e, 0x75), QColor(0x33, 0x36, 0x3b));
    else
        m_button->setGradient(button.lighter(115), button.darker(110));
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
    // The button fills the row less 2 pixels on each side.
    if (m_button)
        m_button->setGeometry(rect().adjusted(2, 2, -2, -2));
}
