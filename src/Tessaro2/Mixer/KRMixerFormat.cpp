/*
 * Widget-free helpers for the mixer's texts and strip geometry: decibel and pan labels, name
 * shortening against a fit test the caller supplies, strip names, and conversion of a horizontal
 * offset into a strip slot or a snapped offset.
 */
#include "KRMixerFormat.h"

#include "KRDisplayNames.h"
#include "KRSoundBus.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace KRMixerFormat {

QString volumeLabel(float volume)
{
    // The negated test also sends NaN to "-∞dB".
    if (!(volume > 0))
        return QCoreApplication::translate("KRBusViewController", "-∞dB");
    // Example: 0.5 gives 20·log10(0.5) ≈ -6.02, rounded to -6, so "-6dB"; 1 gives "0dB".
    return QCoreApplication::translate("KRBusViewController", "%1dB").arg(std::lround(20.0 * std::log10(volume)));
}

QString panLabel(float pan)
{
    const long rounded = std::lround(double(pan) * 100.0);
    const char* sign = rounded > 0 ? "+" : rounded < 0 ? "-" : "";
    // labs drops the number's own sign, so the sign comes only from the prefix: -0.5 gives -50,
    // which prints as "-" and "50".
    return QString("%1%2").arg(sign).arg(std::labs(rounded));
}

QString removeVowelFromString(const QString& name)
{
    QString result;
    result.reserve(name.size());
    for (QChar c : name)
        if (!QStringLiteral("aeiou").contains(c))
            result.append(c);
    return result;
}

QString shortenedName(const QString& name, const std::function<bool(const QString&)>& fits)
{
    if (fits(name))
        return name;
    const QString withoutVowels = removeVowelFromString(name);
    if (fits(withoutVowels))
        return withoutVowels;
    // An empty name that does not fit comes back unchanged, having no first or last character.
    if (name.isEmpty())
        return name;
    return QString("%1.....%2").arg(name.front()).arg(name.back());
}

QString stripName(const KRSoundSession* session, const KRSoundBus& bus)
{
    if (!bus.title().empty())
        return QString::fromStdString(bus.title());
    return busName(session, bus).toUpper();
}

QString busName(const KRSoundSession* session, const KRSoundBus& bus)
{
    return QString::fromStdString(KRDisplayNames::bus(session, bus));
}

size_t slotForX(double x, double width)
{
    if (!(width > 0))
        return 0;
    const double slot = std::round(x / width);
    // Example: x 150 with width 100 is 1.5, which rounds to slot 2; a negative offset gives slot
    // 0.
    return slot > 0 ? size_t(slot) : 0;
}

// Example: with 2 bus strips, a track dragged to x 0 still reports slot 2.
size_t dragSlot(double x, double width, size_t busStrips) { return std::max(slotForX(x, width), busStrips); }

size_t dropIndex(double x, double width, size_t strips, size_t busStrips)
{
    size_t index = slotForX(x, width);
    if (strips > 0)
        index = std::min(index, strips - 1);
    return std::max(index, busStrips);
}

double snappedOffset(double x, double width)
{
    if (!(width > 0))
        return x;
    // Example: with width 100, 230 snaps to 200 and 250 to 300.
    return width * std::round(x / width);
}

} // namespace KRMixerFormat
