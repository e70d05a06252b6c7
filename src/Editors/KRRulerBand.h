#pragma once

// The band of rulers both timeline editors draw above their lanes: time, sample frames and
// bars:beats, top to bottom, each on its own background with a black line under it. Main
// thread only, inside the view's drawing bracket.

#include <memory>

class KRBeatRuler;
class KRFrameRuler;
class KROpenGLView;
class KRSoundSession;
class KRTimeRuler;
class VNOpenGLFont;

struct KRRulerBand {
    KRTimeRuler& time;
    KRFrameRuler& frame;
    KRBeatRuler& beat;

    // Tempo, time signature and sample rate of the session (4/4 without one), every frame.
    void followSession(const KRSoundSession* session) const;
    // The three rulers share the height equally, from top down, over the full width.
    void draw(
        double top, double height, double width, const std::shared_ptr<VNOpenGLFont>& font, KROpenGLView* view) const;
};
