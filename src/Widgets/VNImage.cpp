/*
 * Loads bundle images by file name from the sandbox's images folder and draws them either scaled
 * whole or stretched through their caps with Qt's border-pixmap drawing. A stretchable copy
 * differs from its source only in its two cap values. The hash encodes the image as PNG and
 * digests those bytes.
 */
#include "VNImage.h"

#include "Sandbox.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QPainter>
#include <qdrawutil.h>

#include <cmath>

namespace {

QImage loadResourceImage(const QString& fileName)
{
    // An empty path from the sandbox answers a null image rather than a failed load.
    const auto path = Sandbox::resource("images/" + fileName.toStdString());
    return path.empty() ? QImage() : QImage(QString::fromStdString(path.string()));
}

} // namespace

VNImage VNImage::named(const QString& fileName)
{
    // Refusing a slash or a leading dot keeps the lookup to a file directly inside images/.
    if (fileName.isEmpty() || fileName.contains('/') || fileName.startsWith('.'))
        return {};
    return VNImage(loadResourceImage(fileName));
}

QString VNImage::deviceImageFileName(const QString& fileName)
{
    // Split at the last dot, as the platform splits off a path extension.
    const int dot = fileName.lastIndexOf('.');
    const QString base = dot < 0 ? fileName : fileName.left(dot);
    const QString extension = dot < 0 ? QString() : fileName.mid(dot + 1);
    return QString("%1_%2.%3").arg(base, QStringLiteral("iPad"), extension);
}

VNImage VNImage::deviceImageNamed(const QString& fileName) { return named(deviceImageFileName(fileName)); }

QSizeF VNImage::size() const { return m_image.deviceIndependentSize(); }

VNImage VNImage::stretchable(int leftCapWidth, int topCapHeight) const
{
    VNImage copy = *this;
    copy.m_leftCap = std::max(0, leftCapWidth);
    copy.m_topCap = std::max(0, topCapHeight);
    return copy;
}

VNImage VNImage::stretchableByFifths() const
{
    const QSizeF s = size();
    // A 50 x 30 point image gets caps 10 and 6; a 12-point side gives 2.4, truncated to 2.
    return stretchable(int(std::trunc(0.2 * s.width())), int(std::trunc(0.2 * s.height())));
}

void VNImage::draw(QPainter& painter, const QRectF& target) const
{
    if (m_image.isNull() || target.isEmpty())
        return;
    if (m_leftCap == 0 && m_topCap == 0) {
        painter.drawImage(target, m_image);
        return;
    }
    // The one column and row after the caps stretch; the rest keeps its size.
    const QSize s = size().toSize();
    // A 20 x 10 image with caps 8 and 4 gets margins 8, 4, 11 and 5, so column 8 and row 4
    // stretch; oversized caps clamp the far margin to 0.
    const int right = std::max(0, s.width() - m_leftCap - 1);
    const int bottom = std::max(0, s.height() - m_topCap - 1);
    const QMargins margins(m_leftCap, m_topCap, right, bottom);
    qDrawBorderPixmap(&painter, target.toRect(), margins, QPixmap::fromImage(m_image));
}

QByteArray VNImage::hash() const
{
    if (m_image.isNull())
        return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    m_image.save(&buffer, "PNG");
    return QCryptographicHash::hash(png, QCryptographicHash::Md5);
}
