/*
 * Decides from a file name's extension whether a file is playable, and formats durations and byte
 * counts as short display strings; nothing is kept besides the static extension list.
 */
#include "KRPlayableItem.h"

#include <QObject>

#include <algorithm>
#include <cmath>

const std::vector<std::string>& KRPlayableItem::acceptedExtensions()
{
    static const std::vector<std::string> extensions = {
        "mid", "smf", "3gp", "3gpp", "3g2", "3gp2", "aiff", "aif", "aifc", "cdda", "amr",
        "mp3", "swa", "mp4", "mpeg", "mpg", "wav", "bwf", "m4a", "m4b", "m4p", "sd2"};
    return extensions;
}

bool KRPlayableItem::isAcceptedName(std::string_view fileName)
{
    // Only the text after the last dot counts, lowercased: "Take.MP3" passes, while "take" and
    // "take." do not.
    const size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= fileName.size())
        return false;
    std::string extension(fileName.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const auto& accepted = acceptedExtensions();
    return std::find(accepted.begin(), accepted.end(), extension) != accepted.end();
}

QString KRPlayableItem::durationText(double seconds)
{
    // Zero, negative values and NaN give an empty string; 125.7 seconds gives "02:05".
    if (!(seconds > 0))
        return {};
    const long whole = long(std::floor(seconds));
    return QString::asprintf("%02ld:%02ld", whole / 60, whole % 60);
}

QString KRPlayableItem::sizeText(uint64_t bytes)
{
    if (bytes < 1024)
        return QObject::tr("%1 bytes").arg(bytes);
    // KB shows one decimal below 10 KB and none above: 5000 bytes is "4.9 KB", 20000 is "20 KB".
    if (bytes < 1024 * 1024)
        return QObject::tr("%1 KB").arg(double(bytes) / 1024, 0, 'f', bytes < 10 * 1024 ? 1 : 0);
    if (bytes < 1024ull * 1024 * 1024)
        return QObject::tr("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
    return QObject::tr("%1 GB").arg(double(bytes) / (1024.0 * 1024 * 1024), 0, 'f', 1);
}
