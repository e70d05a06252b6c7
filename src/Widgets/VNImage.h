#pragma once

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;

// An image with optional stretch caps (the platform's stretchable image): drawn
// larger, the column right of the left cap and the row below the top cap stretch and
// the rest keeps its size. Sizes are in points. Cheap to copy.
class VNImage {
public:
    VNImage() = default;
    explicit VNImage(QImage image)
        : m_image(std::move(image))
    {
    }

    // A bundle image from resources/images; null when there is none.
    static VNImage named(const QString& fileName);
    // The bundle image for this kind of device: "base_iPad.ext" (the desktop counts as
    // the tablet); "base_iPad." for a name without extension. Null when there is none.
    static VNImage deviceImageNamed(const QString& fileName);
    // The name deviceImageNamed loads.
    static QString deviceImageFileName(const QString& fileName);

    bool isNull() const { return m_image.isNull(); }
    QSizeF size() const; // points
    const QImage& image() const { return m_image; }

    int leftCapWidth() const { return m_leftCap; }
    int topCapHeight() const { return m_topCap; }
    // A copy with these caps (whole points); 0 and 0 draw the image scaled whole.
    VNImage stretchable(int leftCapWidth, int topCapHeight) const;
    // The caps at 20 % of each side (trunc), as most widgets use them.
    VNImage stretchableByFifths() const;

    // Draws into target: stretched through the caps when set, else scaled.
    void draw(QPainter& painter, const QRectF& target) const;

    // The MD5 digest (16 bytes) of the image's PNG encoding; empty for a null image.
    QByteArray hash() const;

private:
    QImage m_image;
    int m_leftCap = 0;
    int m_topCap = 0;
};
