#pragma once

#include "KRMusicSegment.h"
#include "KRNoteEditViewController.h"
#include "VNNoteContainer.h"
#include "WaveViewFixture.h"

#include <QCoreApplication>
#include <QResizeEvent>

// Resizes a widget that was never shown and lays it out at once, as showing it would.
inline void resizeAndLayOut(QWidget* widget, QSize size)
{
    const QSize old = widget->size();
    widget->resize(size);
    QResizeEvent event(size, old);
    QCoreApplication::sendEvent(widget, &event);
}

// The note editor on a music track with one segment over [0, 4) s, at 120 beats per minute
// (a beat is 0.5 s, 50 px at the editor's 0.01 s per pixel), in a view of 1000 x 760 that the
// lane fills at lane scale 3: the lane spans y 94..759.
struct NoteEditorFixture : WaveViewFixture {
    std::shared_ptr<KRSoundTrack> music;
    std::shared_ptr<KRMusicSegment> segment = std::make_shared<KRMusicSegment>();
    std::unique_ptr<KRNoteEditViewController> editor;

    explicit NoteEditorFixture(std::vector<VNNoteInfo> notes = {}, double seconds = 4)
        : WaveViewFixture(1)
    {
        music = KRSoundTrack::create(tracks[0]->format(), KRTrackTypeMusic);
        music->setColor(KRColor { 0, 0.6, 1, 1 });
        session->addTrack(music);
        session->setSelectedTrack(music);
        session->setTempo(120);
        for (const VNNoteInfo& n : notes)
            segment->notes()->addNote(n);
        segment->setNotes(segment->notes());
        segment->setRange({ 0, seconds });
        music->addSegment(segment);
        loop.drain();
        editor = std::make_unique<KRNoteEditViewController>(model);
        editor->openGLViewDidChangeScaleFactor(nullptr, 1);
        resizeAndLayOut(editor->view(), QSize(1000, 760));
        editor->layoutSegments(1000);
    }
    ~NoteEditorFixture() { editor.reset(); }

    static constexpr double laneTop = 94;
    static constexpr double laneBottom = 94 + 666 - 1;
    const VNNoteContainer& notes() const { return *segment->notes(); }
    // The centre of the row of pitch n in a roll of `rows` rows from `lowest`.
    static double rowY(int n, int lowest, int rows)
    {
        const double h = laneBottom - laneTop;
        return laneBottom - h * (n - lowest + 0.5) / rows;
    }
};

inline VNNoteInfo note(int32_t beat, int32_t tick, uint8_t number, int32_t duration = 1920)
{
    VNNoteInfo n {};
    n.beat = beat;
    n.tick = tick;
    n.duration = duration;
    n.note = number;
    n.velocity = 100;
    return n;
}
