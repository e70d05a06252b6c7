/*
 * Draws the time, frame and beat rulers in three equal stacked rows, each on its own colour. It
 * keeps the beat and frame rulers in step with the session.
 */
#include "KRRulerBand.h"

#include "KRBeatRuler.h"
#include "KRFrameRuler.h"
#include "KRGLDrawing.h"
#include "KRSoundSession.h"
#include "KRTimeRuler.h"

namespace {

const KRGLColor kRulerColors[3] = {
    KRGLColor::rgba(98 / 255.f, 51 / 255.f, 53 / 255.f),
    KRGLColor::rgba(65 / 255.f, 93 / 255.f, 93 / 255.f),
    KRGLColor::rgba(121 / 255.f, 139 / 255.f, 86 / 255.f),
};

} // namespace

void KRRulerBand::followSession(const KRSoundSession* session) const
{
    if (session) {
        beat.setTempo(session->tempo());
        const KRTimeSignature ts = session->timeSignature();
        beat.setTimeSignature({ ts.beats, ts.duration });
        frame.setSampleRate(session->sampleRate());
    } else {
        // Without a session, only the time signature resets, to four four; tempo and sample rate
        // keep their last values.
        beat.setTimeSignature({ 4, 4 });
    }
}

void KRRulerBand::draw(
    double top, double height, double width, const std::shared_ptr<VNOpenGLFont>& font, KROpenGLView* view) const
{
    KRWaveViewOpenGLCell* rulers[3] = { &time, &frame, &beat };
    // A band 60 tall gives rows of 20. Each row is filled 19 tall, with a dark line at its bottom
    // edge.
    const double h = height / 3;
    for (int k = 0; k < 3; ++k) {
        const double y = top + k * h;
        KRGLSetColor(kRulerColors[k], 4);
        KRGLFillRect(0, y, width, h - 1);
        KRGLSetColor(KRGLColor::grey(1, 0.7f), 6);
        rulers[k]->setFont(font);
        rulers[k]->renderFrame(QRectF(0, y, width, h - 1), view);
        KRGLSetColor(KRGLColor::grey(0), 2);
        KRGLDrawLine(0, y + h, width, y + h);
    }
}
