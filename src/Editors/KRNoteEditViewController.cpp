/*
 * Runs the note editor, a timeline editor that shows only the selected track's lane and draws its
 * music segments as piano rolls through KRNoteMusicSegmentDrawer. A tap turns its x into a time
 * with timeScale and timeOffset, finds the segment there, and then uses noteAt, which rebuilds the
 * drawer's noteRect rectangles, to find a note under the tap. It removes that note, or else adds
 * one at the tapped beat and pitch. A long press selects a note, and the Delete action posts
 * DeleteActionPerform, whose observer removes a selected note. Each add or remove registers its
 * reverse through registerNoteUndo and names the open undo step.
 */
#include "KRNoteEditViewController.h"

#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRNoteBeatRuler.h"
#include "KRNoteMusicSegmentDrawer.h"
#include "KRNoteTimeRuler.h"
#include "KRNoteWaveViewInstrument.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "VNNoteContainer.h"

#include <QAction>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

// The note editor's geometry on the desktop (the pad).
KRTimelineGeometry noteEditGeometry()
{
    KRTimelineGeometry geometry;
    geometry.lanes = KRTimelineGeometry::Lanes::SelectedTrack;
    geometry.rulerPoints = 48;
    geometry.lanePoints = 222;
    geometry.marginPixels = 46;
    geometry.initialTrackScale = 3;
    geometry.storesSegmentFrames = true; // the selector hit-tests the drawn frames
    geometry.setScaleFactor(1);
    return geometry;
}

// A segment without notes has no pitch range of its own: this one holds the sampler's pads.
const KRMusicSegmentDrawer::PitchRange kEmptyRange { 36, 60 };
// In ticks, the unit noteLength divides by kVNTicksPerBeat.
constexpr int kNoteDuration = 2000;

KRMusicSegmentDrawer::PitchRange rangeOf(const VNNoteContainer& notes)
{
    const auto range = KRMusicSegmentDrawer::pitchRange(notes);
    // A segment without notes gets kEmptyRange's 24 rows, so a tap into it still lands on a pitch.
    return range.rows() > 0 ? range : kEmptyRange;
}

enum class NoteUndo { PutBack, Remove };

// Registers the way back from one note's addition (Remove) or removal (PutBack) at index, and
// from that way back the way forward again. Held by the segment, not the editor: an edit stays
// undoable after the editor has closed. The segment tells whoever shows it of every step.
void registerNoteUndo(const std::shared_ptr<UndoManager>& undo, const std::shared_ptr<KRMusicSegment>& segment,
    VNNoteInfo note, std::size_t index, NoteUndo way)
{
    // With no undo manager or no segment, nothing is registered.
    if (!undo || !segment)
        return;
    // The closure holds only weak pointers, so a pending step keeps neither the segment nor the
    // undo manager alive.
    undo->registerUndo(segment.get(),
        [history = std::weak_ptr<UndoManager>(undo), weak = std::weak_ptr<KRMusicSegment>(segment), note, index, way] {
            const std::shared_ptr<KRMusicSegment> target = weak.lock();
            const VNNoteContainer* notes = target ? target->notes().get() : nullptr;
            // If the segment or its notes are gone, the step does nothing and registers no
            // reverse.
            if (!notes)
                return;
            std::size_t at = index;
            if (way == NoteUndo::PutBack) {
                // If the container refuses the note, the chain of steps stops here.
                if (!target->insertNote(note, at))
                    return;
                // Keeps the recorded index inside the list for the reverse step.
                at = std::min(at, notes->noteCount() - 1);
            } else {
                // Where the edit left it, unless the list changed since: then the equal note.
                if (at >= notes->noteCount() || !(*notes->noteAtIndex(at) == note)) {
                    // Linear search from the start for the first equal note; if none is found,
                    // nothing is removed.
                    at = 0;
                    while (at < notes->noteCount() && !(*notes->noteAtIndex(at) == note))
                        ++at;
                    if (at == notes->noteCount())
                        return;
                }
                target->removeNoteAtIndex(at);
            }
            // The reverse step is registered in the opposite way, so undo and redo keep
            // alternating. If the manager has gone, lock() yields null and nothing is registered.
            registerNoteUndo(
                history.lock(), target, note, at, way == NoteUndo::PutBack ? NoteUndo::Remove : NoteUndo::PutBack);
        });
}

} // namespace

KRNoteEditViewController::KRNoteEditViewController(KRModel& model, QObject* parent)
    : KRTimelineEditorController(
        model, noteEditGeometry(), std::make_unique<KRNoteTimeRuler>(), std::make_unique<KRNoteBeatRuler>(), parent)
{
    // Both the Delete action and any other poster of the notification reach deleteSelectedNote
    // this way.
    observe("DeleteActionPerform", [this] { deleteSelectedNote(); });
}

KRNoteEditViewController::~KRNoteEditViewController() { tearDown(); }

QWidget* KRNoteEditViewController::loadView()
{
    QWidget* root = makeRootView("KRNoteEditViewController", QSize(1024, 725), "noteView", tr("Notes"));
    glView()->setAccessibleDescription(
        tr("Click to add or remove a note, right-click to select one, Delete removes it"));
    m_deleteAction = new QAction(tr("Delete Note"), root);
    m_deleteAction->setObjectName("deleteNoteAction");
    m_deleteAction->setShortcuts({ QKeySequence::Delete, QKeySequence(Qt::Key_Backspace) });
    // The shortcuts fire only while focus is in the root view or one of its children.
    m_deleteAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_deleteAction->setToolTip(tr("Delete the selected note"));
    // The edit menu's command: whoever shows the note editor may post it too.
    connect(m_deleteAction, &QAction::triggered, this,
        [this] { model().notificationCenter().post("DeleteActionPerform", nullptr); });
    root->addAction(m_deleteAction);
    return root;
}

double KRNoteEditViewController::fittingTrackScale() const
{
    // Example: a backing height of 800, lanes starting at 100 and a 222-point lane give 700 / 222,
    // about 3.15. No room, or no lane height, gives 0.
    const double visible = backingHeight() - lanesTop();
    const double lane = geometry().laneHeight;
    return visible > 0 && lane > 0 ? std::max(visible / lane, kMinimumTrackScale) : 0;
}

void KRNoteEditViewController::fitLane()
{
    // Once a fit has been recorded, a track scale that differs from it means the user has zoomed,
    // and no later layout refits.
    const bool zoomedByUser = m_fittedTrackScale > 0 && trackScale() != m_fittedTrackScale;
    const double scale = fittingTrackScale();
    if (zoomedByUser || !(scale > 0))
        return;
    setTrackScale(scale);
    setTrackOffset(0);
    m_fittedTrackScale = scale;
}

void KRNoteEditViewController::layoutGLView()
{
    // Refitting follows every layout and every change of scale factor, so the lane keeps filling
    // the view until the user zooms.
    KRTimelineEditorController::layoutGLView();
    fitLane();
}

void KRNoteEditViewController::openGLViewDidChangeScaleFactor(KROpenGLView* view, double factor)
{
    KRTimelineEditorController::openGLViewDidChangeScaleFactor(view, factor);
    fitLane();
}

void KRNoteEditViewController::registerInstruments()
{
    addInstrument(std::make_unique<KRNoteWaveViewPanner>(this), "Panner");
    addInstrument(std::make_unique<KRNoteWaveViewZoomer>(this), "Zoomer");
    addInstrument(std::make_unique<KRNoteWaveViewSelector>(this), "Selector");
}

bool KRNoteEditViewController::addInstrument(
    std::unique_ptr<KRNoteWaveViewInstrument> instrument, const std::string& name)
{
    return addInstrumentNamed(std::move(instrument), name);
}

KRNoteWaveViewInstrument* KRNoteEditViewController::instrumentForName(const std::string& name) const
{
    // Every instrument of the note editor came in through addInstrument.
    return static_cast<KRNoteWaveViewInstrument*>(instrumentNamed(name));
}

std::shared_ptr<KRMusicSegmentDrawer> KRNoteEditViewController::makeMusicDrawer(
    const std::shared_ptr<KRMusicSegment>& segment, double tempo, uint32_t quantization,
    KRTimeSignature signature) const
{
    return std::make_shared<KRNoteMusicSegmentDrawer>(segment, tempo, quantization, signature);
}

std::shared_ptr<KRSoundTrack> KRNoteEditViewController::track() const
{
    const auto& session = model().currentSession();
    return session ? session->selectedTrack() : nullptr;
}

void KRNoteEditViewController::layoutSegments(double width)
{
    const auto track = this->track();
    if (!track)
        return;
    const QRectF lane = laneRect(width);
    for (const auto& segment : track->segments())
        placeSegment(*segment, lane);
}

std::shared_ptr<KRMusicSegment> KRNoteEditViewController::segmentAt(double t) const
{
    const auto track = this->track();
    if (!track)
        return nullptr;
    // The first segment whose range contains t, ends included; a segment there that is not a music
    // segment gives null.
    for (const auto& segment : track->segments()) {
        const VNTimeRange r = segment->range();
        if (t >= r.location && t <= r.end())
            return std::dynamic_pointer_cast<KRMusicSegment>(segment);
    }
    return nullptr;
}

long KRNoteEditViewController::noteAt(const KRMusicSegment& segment, QPointF p, bool lastWins) const
{
    const auto& session = model().currentSession();
    if (!session || !segment.notes())
        return -1;
    const VNNoteContainer& notes = *segment.notes();
    const KRSegmentRect f = segment.rect();
    const QRectF frame(f.x, f.y, f.width, f.height);
    // Seconds of the segment that lie left of the view, the offset the drawer's rectangles are
    // built with.
    const double hidden = std::max(0.0, timeOffset() - segment.range().location);
    const auto range = rangeOf(notes);
    long found = -1;
    for (std::size_t i = 0; i < notes.noteCount(); ++i) {
        const QRectF r = KRMusicSegmentDrawer::noteRect(*notes.noteAtIndex(i), range, frame, hidden, timeScale(),
            session->tempo(), session->quantization(), session->timeSignature(), segment.range().duration);
        // The same start-order rule as the drawer: the first note past the segment's end ends the
        // search.
        if (r.isNull())
            break;
        if (r.contains(p)) {
            found = long(i);
            // Notes are drawn in list order, so lastWins finds the topmost overlapping note and
            // otherwise the first one.
            if (!lastWins)
                break;
        }
    }
    return found;
}

void KRNoteEditViewController::viewWasTapped(QPointF p)
{
    if (glView())
        layoutSegments(glView()->backingWidth());
    const double t = p.x() * timeScale() + timeOffset();
    const auto segment = segmentAt(t);
    if (!segment || !segment->notes())
        return;
    const long hit = noteAt(*segment, p, false);
    // The segment tells every editor showing it, this one among them.
    if (hit >= 0)
        removeNote(segment, std::size_t(hit), "Delete Note");
    else
        addNote(segment, t, p);
}

void KRNoteEditViewController::addNote(const std::shared_ptr<KRMusicSegment>& target, double t, QPointF p)
{
    KRMusicSegment& segment = *target;
    const auto& session = model().currentSession();
    const KRSegmentRect f = segment.rect();
    // Above or below the lane there is no pitch row to put a note in.
    if (!session || !(session->tempo() > 0) || f.height <= 0 || p.y() < f.y || p.y() >= f.y + f.height)
        return;
    const VNNoteContainer& notes = *segment.notes();
    const auto range = rangeOf(notes);
    // Beats from the segment's start. Example: a tap 1.25 s in at tempo 120 is 2.5 beats, so beat
    // 2 with half of kVNTicksPerBeat as the tick.
    const double a = (t - segment.range().location) * session->tempo() / 60;
    VNNoteInfo note {};
    note.beat = int32_t(a);
    note.tick = int32_t(std::lround((a - note.beat) * kVNTicksPerBeat));
    note.duration = kNoteDuration;
    // Rows count from the lane's bottom. Example: range 36..60 in a 240-high lane, tapped 30 px
    // above the bottom, gives 36 + int(24 * 30 / 240) = 39.
    const int pitch = range.min + int(range.rows() * (f.y + f.height - p.y()) / f.height);
    // The pitch stays within the range's rows and within 0..127.
    note.note = uint8_t(std::clamp(pitch, std::max(range.min, 0), std::min(range.max - 1, 127)));
    note.velocity = 127;
    // After the last note that starts before the tap: the list stays in start order.
    std::size_t index = 0;
    // Notes starting at the tap's time or later are not counted, so the new note goes in front of
    // them.
    for (std::size_t i = 0; i < notes.noteCount(); ++i) {
        const VNNoteInfo& n = *notes.noteAtIndex(i);
        if (n.beat + n.tick / double(kVNTicksPerBeat) < a)
            index = i + 1;
    }
    // A note the segment's file could not hold is refused; the selection stays put.
    if (!segment.insertNote(note, index))
        return;
    // The way back from this addition is its removal at the same index.
    registerNoteUndo(model().undo().undoManager(), target, note, index, NoteUndo::Remove);
    nameNoteEdit("Add Note");
}

void KRNoteEditViewController::viewWasPressedForAWhile(QPointF p)
{
    if (glView())
        layoutSegments(glView()->backingWidth());
    const auto segment = segmentAt(p.x() * timeScale() + timeOffset());
    if (!segment || !segment->notes())
        return;
    // Selection takes the topmost overlapping note, the one drawn last.
    const long hit = noteAt(*segment, p, true);
    if (hit >= 0)
        segment->setSelectedNoteIndex(int32_t(hit));
}

void KRNoteEditViewController::removeNote(
    const std::shared_ptr<KRMusicSegment>& segment, std::size_t index, const char* actionName)
{
    // Copied before removal for the undo step. Callers pass a segment with notes and an index
    // inside the list.
    const VNNoteInfo removed = *segment->notes()->noteAtIndex(index);
    segment->removeNoteAtIndex(index);
    registerNoteUndo(model().undo().undoManager(), segment, removed, index, NoteUndo::PutBack);
    nameNoteEdit(actionName);
}

void KRNoteEditViewController::nameNoteEdit(const char* name)
{
    // Gives the open undo step its menu name; without an undo manager there is nothing to name.
    if (const auto& undo = model().undo().undoManager())
        undo->nameOpenStep(name);
}

void KRNoteEditViewController::deleteSelectedNote()
{
    const auto track = this->track();
    if (!track)
        return;
    // Only the first segment with a selected index inside its list loses a note.
    for (const auto& s : track->segments()) {
        const auto segment = std::dynamic_pointer_cast<KRMusicSegment>(s);
        if (!segment || !segment->notes())
            continue;
        const VNNoteContainer& notes = *segment->notes();
        const long index = notes.selecteNoteIndex();
        // The index is the editor's own bookkeeping: a stale one removes nothing.
        if (index >= 0 && std::size_t(index) < notes.noteCount()) {
            removeNote(segment, std::size_t(index), "Delete Note");
            return;
        }
    }
}
