#pragma once

#include "KRTimeRuler.h"

// The note editor's minutes and seconds: the wave view's time ruler, ticks and labels alike.
class KRNoteTimeRuler : public KRTimeRuler { };
