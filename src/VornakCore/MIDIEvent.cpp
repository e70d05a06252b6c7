/*
 * Default debug printing; the no-argument form goes to standard output.
 */
#include "MIDIEvent.h"

#include <iostream>

namespace MIDI {

void Event::print() const { print(std::cout); }

void Event::print(std::ostream& out) const { out << "\tMIDI Event\n"; }

} // namespace MIDI
