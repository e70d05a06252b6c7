#pragma once

// The note editor: the piano roll of the session's selected music track, one tall lane under
// a band of rulers and an empty top margin. It is a timeline editor
// (KRTimelineEditorController.h) whose one lane is the selected track, with taller lanes,
// its own rulers and roll (KRNoteTimeRuler, KRNoteBeatRuler, KRNoteMusicSegmentDrawer) and
// three instruments; it draws no playhead, lane title or selection band and has no strip.
//
// Its instruments (KRNoteWaveViewInstrument.h) scroll, zoom, add, remove and select notes: a
// click on empty ground inside a segment adds a note there (unquantized, in the pitch row under
// the pointer), a click on a drawn note removes it, a held or right button selects the note
// under it; Delete removes the selected note. Notes are hit-tested with the very layout they are
// drawn with: the session's tempo, quantization and time signature of the moment, so a tempo
// change never leaves a drawn note unreachable. Edits go through the segment
// (KRMusicSegment::insertNote and its siblings), which republishes the notes for the render
// thread and has "MusicSegment.notesDidChange" posted: every open editor redraws on it, so each
// shows every change, whichever editor or undo step made it. Every addition and removal is an
// undo step of its own ("Add Note", "Delete Note"), which outlives the editor. Main thread only.

#include "KRTimelineEditorController.h"

#include <QPointF>

#include <cstddef>
#include <memory>
#include <string>

class KRModel;
class KRMusicSegment;
class KRNoteWaveViewInstrument;
class QAction;

class KRNoteEditViewController : public KRTimelineEditorController {
    Q_OBJECT
public:
    explicit KRNoteEditViewController(KRModel& model, QObject* parent = nullptr);
    ~KRNoteEditViewController() override;

    // The lane's rectangle in device pixels for a view of width w.
    QRectF laneRect(double width) const { return KRTimelineEditorController::laneRect(0, width); }

    // False, changing nothing, for an empty or taken name. "Panner", "Zoomer" and "Selector"
    // are registered when the view loads.
    bool addInstrument(std::unique_ptr<KRNoteWaveViewInstrument> instrument, const std::string& name);
    KRNoteWaveViewInstrument* instrumentForName(const std::string& name) const;

    // What a tap, a long press and Delete do; p in device pixels.
    void viewWasTapped(QPointF p);
    void viewWasPressedForAWhile(QPointF p);
    void deleteSelectedNote();

    // Lays the selected track's segments out as they are drawn (each segment's rect), so a
    // hit test never waits for a frame. Called by every gesture; frames store them as drawn.
    void layoutSegments(double width);

    QAction* deleteAction() const { return m_deleteAction; }

    // The lane's scale that fills the view from the rulers down, so no row is out of sight;
    // the lane follows the view's height until the user zooms it.
    double fittingTrackScale() const;
    void openGLViewDidChangeScaleFactor(KROpenGLView* view, double factor) override;

protected:
    QWidget* loadView() override;
    void layoutGLView() override;
    void registerInstruments() override;
    std::shared_ptr<KRMusicSegmentDrawer> makeMusicDrawer(const std::shared_ptr<KRMusicSegment>& segment, double tempo,
        uint32_t quantization, KRTimeSignature signature) const override;

private:
    std::shared_ptr<KRSoundTrack> track() const;
    std::shared_ptr<KRMusicSegment> segmentAt(double t) const;
    // Index of the first note of the segment whose drawn rectangle holds p (the last one with
    // lastWins), -1 for none.
    long noteAt(const KRMusicSegment& segment, QPointF p, bool lastWins) const;
    // Each edit is one undo step, named in the Undo entry.
    void addNote(const std::shared_ptr<KRMusicSegment>& segment, double t, QPointF p);
    void removeNote(const std::shared_ptr<KRMusicSegment>& segment, std::size_t index, const char* actionName);
    void nameNoteEdit(const char* name);

    void fitLane();

    QAction* m_deleteAction = nullptr;
    // The lane scale the last fit set; a lane at another one was zoomed by the user.
    double m_fittedTrackScale = 0;
};
