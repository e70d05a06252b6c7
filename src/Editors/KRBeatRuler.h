#pragma once

#include "KRWaveViewOpenGLCell.h"

#include <cstdint>

// Bars and beats: a tick every beat, every bar or every k bars, whichever first keeps ticks
// at least 100 pixels apart; labelled "bar:beat" or "bar", both counted from 1.
class KRBeatRuler : public KRWaveViewOpenGLCell {
public:
    // The session's time signature as the ruler reads it: beats per bar, note value of a beat.
    struct TimeSignature {
        std::int32_t beats = 4;
        std::int32_t duration = 4;
    };

    // Beats per minute.
    double tempo() const { return m_tempo; }
    void setTempo(double tempo) { m_tempo = tempo; }
    TimeSignature timeSignature() const { return m_timeSignature; }
    void setTimeSignature(TimeSignature signature) { m_timeSignature = signature; }

    // The note editor's beat ruler continues every tick as a faint line this far down from
    // the ruler's top, a grid over its lane; 0 (the wave view's) draws none.
    double gridHeight() const { return m_gridHeight; }
    void setGridHeight(double height) { m_gridHeight = height; }

    void renderFrame(const QRectF& frame, KROpenGLView* view) override;

    struct Step {
        double seconds; // not finite when tempo, zoom or beats per bar make no ruler
        bool showBeat;
    };
    static Step step(double zoom, double tempo, int beatsPerBar);
    void ticks(const QRectF& frame, std::vector<KRRulerTick>& out) const;

private:
    double m_tempo = 90;
    double m_gridHeight = 0;
    TimeSignature m_timeSignature;
    std::vector<KRRulerTick> m_ticks;
};
