/*
 * Static helpers behind browser rows: a file-name filter delegated to the track factory, and
 * formatters for duration and size text.
 */
#include "KRPlayableItem.h"

#include "KRTrackFactory.h"
#include "VNPlural.h"

#include <QObject>

#include <algorithm>
#include <cmath>

bool KRPlayableItem::isAcceptedName(std::string_view fileName)
{
    return KRTrackFactory::importsAudioName(std::filesystem::path(fileName));
}

QString KRPlayableItem::durationText(double seconds)
{
    if (!(seconds > 0))
        return {};
    // Floors before splitting, so 125.9 s shows 02:05. Minutes are not capped, so one hour shows
    // 60:00.
    const long whole = long(std::floor(seconds));
    return QString::asprintf("%02ld:%02ld", whole / 60, whole % 60);
}

QString KRPlayableItem::sizeText(uint64_t bytes)
{
    if (bytes < 1024)
        return VNPlural::text(qint64(bytes), QObject::tr("%1 byte"), QObject::tr("%1 bytes"));
    if (bytes < 1024 * 1024)
        return QObject::tr("%1 KB").arg(double(bytes) / 1024, 0, 'f', bytes < 10 * 1024 ? 1 : 0);
    if (bytes < 1024ull * 1024 * 1024)
        return QObject::tr("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
    return QObject::tr("%1 GB").arg(double(bytes) / (1024.0 * 1024 * 1024), 0, 'f', 1);
}
