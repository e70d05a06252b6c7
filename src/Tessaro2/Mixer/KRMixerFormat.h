#pragma once

// The texts and the geometry rules of the mixer and its strips, apart from any widget,
// so the screens and their tests share one definition.

#include <QString>

#include <cstddef>
#include <functional>
#include <string>

class KRSoundBus;
class KRSoundSession;

namespace KRMixerFormat {

// "-∞dB" at or below 0, else 20 log10(volume) rounded (halves away from zero): "0dB", "-6dB".
QString volumeLabel(float volume);
// The pan x 100 rounded (halves away from zero) with "+" above and "-" below 0: "-50", "+25", "0".
// The sign follows the rounded value, so a pan a hair off centre reads "0", never "-0".
QString panLabel(float pan);

// The name without its lower-case vowels (upper-case ones stay).
QString removeVowelFromString(const QString& name);
// The name when it fits, else without lower-case vowels when that fits, else its first
// character, five dots and its last character.
QString shortenedName(const QString& name, const std::function<bool(const QString&)>& fits);

// A strip's name: the bus's or track's title, else its name (KRDisplayNames::bus) in
// capitals ("TRACK 2", "BUS 3").
QString stripName(const KRSoundSession* session, const KRSoundBus& bus);
// A bus's or track's name in the routing lists and labels (KRDisplayNames::bus).
QString busName(const KRSoundSession* session, const KRSoundBus& bus);

// Rounds halves away from zero; a negative result gives 0.
size_t slotForX(double x, double width);
// Where a dragged strip would land while dragged: never among the bus strips.
size_t dragSlot(double x, double width, size_t busStrips);
// Where a dropped strip lands: its slot, at most the last strip, never among the bus strips.
size_t dropIndex(double x, double width, size_t strips, size_t busStrips);
// The rest offset of a scroll: a whole number of strip widths (any offset without strips).
double snappedOffset(double x, double width);

} // namespace KRMixerFormat
