#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

// The bundle images of the widget kit, drawn in code in one style (graphite with a
// cyan accent). scripts/make-artwork writes them into resources/images, where the
// widgets load them by name like any other bundle image.
class VNArtwork {
public:
    // Every image this draws, by file name.
    static QStringList names();
    // The image of that name; null for a name it does not draw.
    static QImage draw(const QString& name);
};
