#include "VNArtwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPolygonF>
#include <QRadialGradient>

#include <cmath>

namespace {

const QColor kGraphite(0x2b, 0x2e, 0x33);
const QColor kGraphiteLight(0x5a, 0x60, 0x69);
const QColor kAccent(0x3c, 0xd0, 0xe6);

QImage blank(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A knob seen from above: a shaded cap, a ridged rim and a pointer at 12 o'clock.
QImage knob()
{
    QImage image = blank(64, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(32, 32);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawEllipse(QPointF(32, 33.5), 30, 30);
    for (int i = 0; i < 36; ++i) {
        p.save();
        p.translate(c);
        p.rotate(i * 10.0);
        p.setBrush(i % 2 ? kGraphiteLight : kGraphite);
        p.drawRect(QRectF(-2.6, -29.5, 5.2, 4));
        p.restore();
    }
    QRadialGradient cap(QPointF(26, 22), 34);
    cap.setColorAt(0, kGraphiteLight.lighter(130));
    cap.setColorAt(1, kGraphite.darker(120));
    p.setBrush(cap);
    p.setPen(QPen(QColor(0, 0, 0, 160), 1));
    p.drawEllipse(c, 25.5, 25.5);
    p.setPen(QPen(kAccent, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(32, 10), QPointF(32, 22));
    return image;
}

// A fader cap: a ridged block with an accent line across its middle.
QImage faderThumb()
{
    QImage image = blank(40, 22);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient body(0, 0, 0, 22);
    body.setColorAt(0, kGraphiteLight.lighter(140));
    body.setColorAt(0.5, kGraphiteLight);
    body.setColorAt(1, kGraphite.darker(130));
    p.setBrush(body);
    p.setPen(QPen(QColor(0, 0, 0, 180), 1));
    p.drawRoundedRect(QRectF(0.5, 0.5, 39, 21), 3, 3);
    p.setPen(QPen(QColor(0, 0, 0, 80), 1));
    for (double y : { 5.5, 8.5, 13.5, 16.5 })
        p.drawLine(QPointF(4, y), QPointF(36, y));
    p.setPen(QPen(kAccent, 2));
    p.drawLine(QPointF(3, 11), QPointF(37, 11));
    return image;
}

// The meter's well: dark, with a tick every tenth of its height.
QImage meterBackground()
{
    QImage image = blank(12, 120);
    QPainter p(&image);
    p.fillRect(image.rect(), kGraphite.darker(160));
    p.setPen(QColor(255, 255, 255, 28));
    for (int i = 1; i < 10; ++i)
        p.drawLine(0, i * 12, 11, i * 12);
    p.setPen(QColor(0, 0, 0, 200));
    p.drawRect(0, 0, 11, 119);
    return image;
}

// The main-volume bar: green rising through yellow to red at the top.
QImage meterBar()
{
    QImage image = blank(12, 120);
    QPainter p(&image);
    QLinearGradient level(0, 120, 0, 0);
    level.setColorAt(0, QColor(0x2e, 0xc4, 0x5a));
    level.setColorAt(0.7, QColor(0xd8, 0xd2, 0x32));
    level.setColorAt(1, QColor(0xe6, 0x3c, 0x32));
    p.fillRect(image.rect(), level);
    p.setPen(QColor(0, 0, 0, 60));
    for (int i = 1; i < 30; ++i)
        p.drawLine(0, i * 4, 11, i * 4);
    return image;
}

// A stretchable button face: 10-point rounded corners around one plain column and row.
QImage buttonBackground()
{
    QImage image = blank(21, 29);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient face(0, 0, 0, 29);
    face.setColorAt(0, kGraphiteLight);
    face.setColorAt(1, kGraphite);
    p.setBrush(face);
    p.setPen(QPen(QColor(0, 0, 0, 200), 1));
    p.drawRoundedRect(QRectF(0.5, 0.5, 20, 28), 6, 6);
    return image;
}

// A popover's frame: dark rounded glass with a light rim, stretched at the column
// after 22 and the row after topCap; a title frame has a black bar of barHeight on top.
QImage popoverFrame(int topCap, int barHeight)
{
    const int height = topCap + 33;
    QImage image = blank(45, height);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF body(0.5, 0.5, 44, height - 1);
    p.setBrush(QColor(0x1c, 0x1e, 0x22, 240));
    p.setPen(QPen(QColor(0x8a, 0x90, 0x99), 1));
    p.drawRoundedRect(body, 9, 9);
    if (barHeight > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(2, 2, 41, barHeight), 7, 7);
    }
    return image;
}

// The arrow beside a popover, pointing up (or down) at what it was opened from.
QImage popoverArrow(bool up)
{
    QImage image = blank(30, 16);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPolygonF triangle;
    if (up)
        triangle << QPointF(0, 16) << QPointF(15, 0.5) << QPointF(30, 16);
    else
        triangle << QPointF(0, 0) << QPointF(15, 15.5) << QPointF(30, 0);
    p.setBrush(QColor(0x1c, 0x1e, 0x22, 240));
    p.setPen(QPen(QColor(0x8a, 0x90, 0x99), 1));
    p.drawPolygon(triangle);
    return image;
}

// The mark in front of a menu entry: red for destructive entries, white for the rest.
QImage menuMark(QColor colour)
{
    QImage image = blank(10, 10);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(QPen(QColor(0, 0, 0, 160), 1));
    p.drawEllipse(QRectF(0.5, 0.5, 9, 9));
    return image;
}

} // namespace

QStringList VNArtwork::names()
{
    return { "knob_iPad.png", "faderThumb.png", "meterBackground.png", "meterBar.png", "buttonBackground.png",
        "PopoverFrame.png", "PopoverMenuFrame.png", "PopoverTitleFrame.png", "popoverArrowUp.png",
        "popoverArrowDown.png", "popOverRed.png", "popOverWhite.png" };
}

QImage VNArtwork::draw(const QString& name)
{
    if (name == "knob_iPad.png")
        return knob();
    if (name == "faderThumb.png")
        return faderThumb();
    if (name == "meterBackground.png")
        return meterBackground();
    if (name == "meterBar.png")
        return meterBar();
    if (name == "buttonBackground.png")
        return buttonBackground();
    if (name == "PopoverFrame.png" || name == "PopoverMenuFrame.png")
        return popoverFrame(32, 0);
    if (name == "PopoverTitleFrame.png")
        return popoverFrame(54, 44);
    if (name == "popoverArrowUp.png" || name == "popoverArrowDown.png")
        return popoverArrow(name == "popoverArrowUp.png");
    if (name == "popOverRed.png")
        return menuMark(QColor(0xe0, 0x3c, 0x32));
    if (name == "popOverWhite.png")
        return menuMark(Qt::white);
    return {};
}
