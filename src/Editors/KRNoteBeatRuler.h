#pragma once

#include "KRBeatRuler.h"

// The note editor's bars and beats: the wave view's beat ruler, every tick continued as a
// faint line down over the piano roll (800 device pixels, the tablet's grid).
class KRNoteBeatRuler : public KRBeatRuler {
public:
    static constexpr double kGridHeight = 800;
    KRNoteBeatRuler() { setGridHeight(kGridHeight); }
};
