/*
 * Builds the timeline's commands (cut, copy, paste, delete, split, undo, redo and stepping between
 * tracks and segments) as QActions on the wave view and keeps each one's enabled state and refusal
 * text in step with the controller's selection, the playhead, the pasteboard and the undo manager.
 * Each command has a whyNot method that returns an empty string when it can act and a sentence
 * otherwise; updateActions passes these to the actions, and each command checks again through
 * refused(), which shows the sentence in the status line. The event filter refreshes the states
 * before Qt matches a shortcut and turns the key of a disabled command into that message.
 * NamedStep names the undo step an edit opens after the command.
 */
#include "KRWaveViewEditCommands.h"

#include "KRAudioPasteboard.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRWaveViewAutomationPolicy.h"
#include "KRWaveViewController.h"
#include "KRWaveViewSegmentEditor.h"
#include "Log.h"
#include "UserInterfaceHooks.h"
#include "VNBlockAlertView.h"
#include "VNDisabledReason.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// Seconds from the segment's start to the note's start.
double noteTime(const VNNoteInfo& note, double tempo)
{
    // Beats and ticks to seconds: beat 2 and half a beat of ticks at 120 beats a minute is 2.5 x
    // 60 / 120 = 1.25 s.
    return (double(note.beat) + double(note.tick) / kVNTicksPerBeat) * 60 / tempo;
}

// A time selection that holds some time.
bool holdsTime(const VNTimeRange& s) { return !KRWaveViewController::isEmptySelection(s) && s.duration > 0; }

// Whether a segment's range and the selection share some time. A segment that only touches the
// selection (the part before a split, beside the part after it that is selected) is not in it:
// a cut would replace it by a copy of itself, an undo step that undoes nothing the user saw.
bool overlaps(const VNTimeRange& r, const VNTimeRange& s) { return r.location < s.end() && s.location < r.end(); }

// The notes of a music segment at range r that start in the selection s, in the segment's time.
template <class Visit>
void visitNotesIn(const KRMusicSegment& music, VNTimeRange r, VNTimeRange s, double tempo, Visit visit)
{
    // A segment with no note container has no notes to visit.
    if (!music.notes())
        return;
    // The overlap of s with r, shifted so 0 is the segment's start: r from 10 s lasting 8 and s
    // from 12 s to 15 s give from 2 and to 5, so a note at 2 s counts and one at 5 s does not.
    const double from = std::max(s.location, r.location) - r.location;
    const double to = std::min(s.end(), r.end()) - r.location;
    for (const VNNoteInfo& note : music.notes()->notes())
        if (const double at = noteTime(note, tempo); at >= from && at < to)
            visit(note);
}

uint32_t channelsOf(const KRSoundTrack& track)
{
    // A format that gives 0 channels falls back to the track type: 2 for stereo, else 1.
    const uint32_t channels = track.format()->channelsPerFrame;
    return channels ? channels : (track.type() == KRTrackTypeStereo ? 2 : 1);
}

// Repeats the last channel of the segment (same file and bytes) until it has `channels`.
void repeatLastChannel(KRAudioSegment& segment, uint32_t channels)
{
    // A segment with no channels has nothing to repeat and stays empty; a mono segment pasted on a
    // stereo track grows to two identical channels.
    while (segment.channelCount() > 0 && segment.channelCount() < channels) {
        const std::size_t before = segment.channelCount();
        const auto& files = segment.channelMapFiles();
        const auto ranges = segment.byteRanges();
        // When every channel has exactly one mapped file and byte range, the last file and range
        // are mapped again; otherwise the last channel's buffer is added again.
        if (files.size() == before && ranges.size() == before)
            segment.addChannelMapFile(files.back(), ranges.back());
        else
            segment.addChannel(segment.audioBufferList().buffers[before - 1]);
        // A pass that added nothing ends the loop instead of trying forever.
        if (segment.channelCount() == before)
            return; // the channel list is full
    }
}

// A part of an audio segment made by a cut keeps what the user set on the whole: the mute flag,
// and the fade at the side where the whole had it, clipped to the part.
void keepSettings(KRAudioSegment& part, const KRTrackSegment& whole, bool left)
{
    // Only the fade on the part's outer side is set: a 3 s fade-in on the whole becomes 2 s on a
    // left part 2 s long.
    part.setMuted(whole.muted());
    if (left)
        part.setFadeInInterval(std::min(whole.fadeInInterval(), part.range().duration));
    else
        part.setFadeOutInterval(std::min(whole.fadeOutInterval(), part.range().duration));
}

// Gives the music segment the notes, registering the way back to the ones it has.
void replaceNotes(
    KRWaveViewController* c, const std::shared_ptr<KRMusicSegment>& segment, std::shared_ptr<VNNoteContainer> notes)
{
    // Undo gets notes()->copy() of the notes held now, or an empty container when there are none;
    // calling replaceNotes with it registers the way back to the notes given here, so undo and
    // redo alternate.
    std::shared_ptr<VNNoteContainer> previous = segment->notes()
        ? std::shared_ptr<VNNoteContainer>(segment->notes()->copy())
        : std::make_shared<VNNoteContainer>();
    if (const auto& undo = c->model().undo().undoManager())
        undo->registerUndo(c, [c, segment, previous] { replaceNotes(c, segment, previous); });
    segment->setNotes(std::move(notes));
    c->redrawView();
}

// Names the undo step an edit opens after the command, once the edit is done ("Undo Cut"),
// whether a key, a menu row or an alert's answer ran it; a step that was open before the edit
// began is a bigger one's and keeps its name.
class NamedStep {
public:
    // Whether a step was already open is read when the edit starts, before the edit opens one of
    // its own.
    NamedStep(KRWaveViewController* c, const QString& name)
        : m_undo(c->model().undo().undoManager())
        , m_grouped(m_undo && m_undo->groupingLevel() > 0)
        , m_name(name.toStdString())
    {
    }
    // Runs when the command's scope ends, after every change the edit made, so the name lands on
    // the step those changes opened.
    ~NamedStep()
    {
        if (m_undo && !m_grouped)
            m_undo->nameOpenStep(m_name);
    }
    NamedStep(const NamedStep&) = delete;
    NamedStep& operator=(const NamedStep&) = delete;

private:
    std::shared_ptr<UndoManager> m_undo;
    bool m_grouped;
    std::string m_name;
};

void undoMuted(KRWaveViewController* c, const std::shared_ptr<KRTrackSegment>& segment, bool muted)
{
    // The current state is captured as was before the new one is set, so undo restores it and
    // registers the opposite again.
    if (const auto& undo = c->model().undo().undoManager())
        undo->registerUndo(c, [c, segment, was = segment->muted()] { undoMuted(c, segment, was); });
    segment->setMuted(muted);
    c->redrawView();
}

} // namespace

KRWaveViewEditCommands::KRWaveViewEditCommands(KRWaveViewController* controller)
    : QObject(controller)
    , m_controller(controller)
{
    // WidgetWithChildrenShortcut makes each shortcut fire only while the focus is in the widget
    // the actions are attached to or one of its children.
    const auto make = [this](const char* name, const QString& text, const QKeySequence& keys, const QString& tip,
                          std::function<void()> run) {
        auto* action = new QAction(text, this);
        action->setObjectName(name);
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        // The tool tip, with the key in the platform's own notation, is the text eventFilter shows
        // when the key of a disabled command is pressed.
        action->setToolTip(QStringLiteral("%1 (%2)").arg(tip, keys.toString(QKeySequence::NativeText)));
        // After every command the view is redrawn and all the enabled states are brought up to
        // date.
        connect(action, &QAction::triggered, this, [this, run = std::move(run)] {
            run();
            performed();
        });
        return action;
    };
    m_cut = make("timelineCut", tr("Cut"), QKeySequence::Cut, tr("Cut the time selection of the selected track"),
        [this] { cut(); });
    m_copy = make("timelineCopy", tr("Copy"), QKeySequence::Copy, tr("Copy the time selection of the selected track"),
        [this] { copy(); });
    m_paste = make("timelinePaste", tr("Paste"), QKeySequence::Paste, tr("Paste at the playhead on the selected track"),
        [this] { paste(); });
    m_delete = make("timelineDelete", tr("Delete"), QKeySequence(Qt::Key_Delete),
        tr("Delete the selected segment, or what the time selection covers"), [this] { deleteSelection(); });
    m_split = make("timelineSplit", tr("Split"), QKeySequence(Qt::CTRL | Qt::Key_T),
        tr("Split the segment under the playhead"), [this] { split(); });
    m_undo = make("timelineUndo", tr("Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), tr("Undo the last edit"), [this] {
        // Checked again here, because the action may be triggered while its state is stale.
        if (const auto& undo = m_controller->model().undo().undoManager(); undo && undo->canUndo())
            undo->undo();
    });
    m_redo = make("timelineRedo", tr("Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
        tr("Redo the last undone edit"), [this] {
            if (const auto& undo = m_controller->model().undo().undoManager(); undo && undo->canRedo())
                undo->redo();
        });
    m_previousTrack = make("timelinePreviousTrack", tr("Track Above"), QKeySequence(Qt::Key_Up),
        tr("Select the track above"), [this] { selectTrack(-1); });
    m_nextTrack = make("timelineNextTrack", tr("Track Below"), QKeySequence(Qt::Key_Down), tr("Select the track below"),
        [this] { selectTrack(1); });
    m_previousSegment = make("timelinePreviousSegment", tr("Segment Before"), QKeySequence(Qt::CTRL | Qt::Key_Left),
        tr("Select the segment before, or the one before the playhead"), [this] { selectSegment(-1); });
    m_nextSegment = make("timelineNextSegment", tr("Segment After"), QKeySequence(Qt::CTRL | Qt::Key_Right),
        tr("Select the segment after, or the one from the playhead on"), [this] { selectSegment(1); });
    // The actions start with states that match the controller as it is now.
    updateActions();
}

KRWaveViewEditCommands::~KRWaveViewEditCommands() = default;

void KRWaveViewEditCommands::attachTo(QWidget* widget)
{
    // The shortcuts are matched on the widget the actions are added to; the event filter watches
    // the same widget for the keys of disabled ones.
    widget->addActions({ m_cut, m_copy, m_paste, m_delete, m_split, m_undo, m_redo, m_previousTrack, m_nextTrack,
        m_previousSegment, m_nextSegment });
    widget->installEventFilter(this);
}

bool KRWaveViewEditCommands::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // The playhead moves with the transport, undo steps come and go: the enabled states are
    // brought up to date just before a key is matched against the shortcuts.
    if (type == QEvent::ShortcutOverride || type == QEvent::FocusIn)
        updateActions();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    // The key of a command that cannot act now says why, where Qt would do nothing at all:
    // claimed from the shortcuts, it comes back as a press, which tells the reason.
    const auto* key = static_cast<QKeyEvent*>(event);
    QAction* action = disabledActionFor(watched, *key);
    if (!action)
        return QObject::eventFilter(watched, event);
    event->accept();
    // Auto-repeated presses are accepted but show nothing again, so holding the key shows the
    // message once.
    if (type == QEvent::KeyPress && !key->isAutoRepeat())
        refused(action->toolTip());
    return true;
}

QAction* KRWaveViewEditCommands::disabledActionFor(QObject* widget, const QKeyEvent& key) const
{
    auto* w = qobject_cast<QWidget*>(widget);
    if (!w)
        return nullptr;
    // The keypad flag is dropped so a keypad arrow or Delete matches the same shortcut as the main
    // key.
    const QKeySequence pressed(QKeyCombination(key.modifiers() & ~Qt::KeypadModifier, Qt::Key(key.key())));
    for (QAction* action : w->actions())
        if (action->parent() == this && !action->isEnabled() && action->shortcuts().contains(pressed))
            return action;
    return nullptr;
}

bool KRWaveViewEditCommands::refused(const QString& reason)
{
    // An empty reason means the command can act: false lets callers go on, and every command
    // starts with if (refused(...)) return.
    if (reason.isEmpty())
        return false;
    UserInterfaceHooks::showStatus(reason.toStdString());
    return true;
}

std::shared_ptr<KRSoundTrack> KRWaveViewEditCommands::selectedSoundTrack() const
{
    // A selected bus that is not a sound track gives null, so the commands treat it like no
    // selection.
    return std::dynamic_pointer_cast<KRSoundTrack>(m_controller->selectedTrack());
}

double KRWaveViewEditCommands::tempo() const
{
    const auto& session = m_controller->model().currentSession();
    const double t = session ? session->tempo() : 120;
    // Falls back to 120 for no session or a tempo that is not finite and positive, which keeps
    // noteTime from dividing by zero or producing NaN.
    return std::isfinite(t) && t > 0 ? t : 120;
}

void KRWaveViewEditCommands::performed()
{
    m_controller->redrawView();
    updateActions();
}

void KRWaveViewEditCommands::updateActions()
{
    const auto follow = [](QAction* action, const QString& whyNot) {
        VNDisabledReason::setEnabled(action, whyNot.isEmpty(), whyNot);
    };
    follow(m_cut, whyNotCut());
    follow(m_copy, whyNotCopy());
    follow(m_paste, whyNotPaste());
    follow(m_delete, whyNotDelete());
    follow(m_split, whyNotSplit());
    const auto& undo = m_controller->model().undo().undoManager();
    // Undo and redo go by the undo manager alone; without one both stay disabled.
    follow(m_undo, undo && undo->canUndo() ? QString() : tr("There is nothing to undo"));
    follow(m_redo, undo && undo->canRedo() ? QString() : tr("There is nothing to redo"));
    const QString tracks = whyNotSelectTrack();
    // Up and Down share one reason, as do the two segment keys.
    follow(m_previousTrack, tracks);
    follow(m_nextTrack, tracks);
    const QString segments = whyNotSelectSegment();
    follow(m_previousSegment, segments);
    follow(m_nextSegment, segments);
}

QString KRWaveViewEditCommands::selectedLaneTitle() const
{
    return m_controller->laneTitle(m_controller->selectedTrackIndex());
}

QString KRWaveViewEditCommands::whyNotOnSelection(const QString& verb) const
{
    // The checks run in order: a track, then a time selection with some duration, then something
    // in it to act on.
    const auto track = selectedSoundTrack();
    if (!track)
        return tr("Nothing to %1: select a track first (Up or Down)").arg(verb);
    const VNTimeRange s = m_controller->selectedRange();
    if (!holdsTime(s))
        return tr("Nothing to %1: select a segment (Ctrl+Left or Ctrl+Right) or a time range first").arg(verb);
    const double tempo = this->tempo();
    for (const auto& segment : track->segments()) {
        if (!overlaps(segment->range(), s))
            continue;
        // The first overlapping audio segment is enough, with no look at its contents.
        if (std::dynamic_pointer_cast<KRAudioSegment>(segment))
            return {};
        bool notes = false;
        // A music segment counts only when one of its notes starts inside the overlap.
        if (auto music = std::dynamic_pointer_cast<KRMusicSegment>(segment))
            visitNotesIn(*music, music->range(), s, tempo, [&](const VNNoteInfo&) { notes = true; });
        if (notes)
            return {};
    }
    return tr("Nothing to %1: the selection holds no audio or notes of %2").arg(verb, selectedLaneTitle());
}

QString KRWaveViewEditCommands::whyNotCopy() const { return whyNotOnSelection(tr("copy")); }

QString KRWaveViewEditCommands::whyNotCut() const { return whyNotOnSelection(tr("cut")); }

QString KRWaveViewEditCommands::whyNotDelete() const
{
    // A selected segment can always be deleted, since deleteSelection removes it whole; otherwise
    // delete needs what cut and copy need.
    return m_controller->selectedSegment() ? QString() : whyNotOnSelection(tr("delete"));
}

QString KRWaveViewEditCommands::whyNotPaste() const
{
    const auto track = selectedSoundTrack();
    if (!track)
        return tr("Nothing to paste onto: select a track first (Up or Down)");
    const KRAudioPasteboard& pasteboard = KRAudioPasteboard::sharedPasteboard();
    if (pasteboard.empty())
        return tr("Nothing to paste: copy or cut a selection first");
    // A music track takes only copied music segments; any other track takes only copied audio.
    const bool musicTrack = track->type() == KRTrackTypeMusic;
    for (const auto& item : pasteboard.soundSegments())
        if (musicTrack ? dynamic_cast<KRMusicSegment*>(item.get()) != nullptr
                       : dynamic_cast<KRAudioSegment*>(item.get()) != nullptr)
            return {};
    return musicTrack ? tr("The copied audio goes onto an audio track, not onto %1").arg(selectedLaneTitle())
                      : tr("The copied notes go onto a MIDI track, not onto %1").arg(selectedLaneTitle());
}

std::shared_ptr<KRTrackSegment> KRWaveViewEditCommands::segmentToSplit() const
{
    const auto track = selectedSoundTrack();
    if (!track)
        return nullptr;
    // The playhead must be strictly inside: on a segment's edge nothing is split. The first match
    // in the track's list wins.
    const double p = m_controller->currentPosition();
    for (const auto& segment : track->segments())
        if (dynamic_cast<KRAudioSegment*>(segment.get()) && segment->range().location < p && p < segment->range().end())
            return segment;
    return nullptr;
}

QString KRWaveViewEditCommands::whyNotSplit() const
{
    if (!selectedSoundTrack())
        return tr("Nothing to split: select a track first (Up or Down)");
    if (!segmentToSplit())
        return tr("Nothing to split: the playhead is not inside an audio segment of %1").arg(selectedLaneTitle());
    return {};
}

QString KRWaveViewEditCommands::whyNotSelectTrack() const
{
    const auto& session = m_controller->model().currentSession();
    return session && !session->tracks().empty() ? QString() : tr("There are no tracks: add one first");
}

QString KRWaveViewEditCommands::whyNotSelectSegment() const
{
    // The segment keys need tracks first, so that message takes priority.
    if (QString why = whyNotSelectTrack(); !why.isEmpty())
        return why;
    // Without a track selected, the keys go to the first lane's segments.
    const long index = std::max(0L, selectedSoundTrack() ? m_controller->selectedTrackIndex() : 0);
    const auto& tracks = m_controller->model().currentSession()->tracks();
    return tracks[std::size_t(index)]->segments().empty()
        ? tr("%1 has no segments to select").arg(m_controller->laneTitle(index))
        : QString();
}

// Only one segment reaches the pasteboard: the first one in the track's list that overlaps and has
// something to copy.
bool KRWaveViewEditCommands::copy()
{
    if (refused(whyNotCopy()))
        return false;
    const auto track = selectedSoundTrack();
    const VNTimeRange s = m_controller->selectedRange();
    const double tempo = this->tempo();
    for (const auto& segment : track->segments()) {
        const VNTimeRange r = segment->range();
        // Segments are in z-order, not time order: one that starts later may sit in front.
        if (!overlaps(r, s))
            continue;
        const double t = std::max(s.location, r.location);
        const double e = std::min(s.end(), r.end());
        if (auto audio = std::dynamic_pointer_cast<KRAudioSegment>(segment)) {
            // The part is given as an offset and length within the segment: r from 10 s lasting 8
            // and s from 12 s to 15 s give {2, 3}.
            auto part = KRAudioSegment::segmentWithSegment(*audio, { t - r.location, e - t });
            KRAudioPasteboard::sharedPasteboard().setSoundSegments({ part }, track->format());
            return true;
        }
        auto music = std::dynamic_pointer_cast<KRMusicSegment>(segment);
        if (!music)
            continue;
        auto copy = std::make_shared<KRMusicSegment>();
        bool first = true;
        VNNoteInfo origin;
        // Notes are moved so the first note visited lands at beat 0, tick 0, keeping the gaps to
        // the others.
        visitNotesIn(*music, r, s, tempo, [&](const VNNoteInfo& note) {
            if (first) {
                origin = note;
                first = false;
            }
            VNNoteInfo moved = note;
            moved.beat = note.beat - origin.beat;
            moved.tick = note.tick - origin.tick;
            // A negative tick borrows a beat: origin beat 3 tick 100 and a note at beat 5 tick 40
            // give beat 2 tick -60, which becomes beat 1 and one beat of ticks minus 60.
            if (moved.tick < 0) {
                moved.tick += kVNTicksPerBeat;
                moved.beat -= 1;
            }
            copy->notes()->addNote(moved);
        });
        // A music segment with no note in the selection is passed over for the next segment.
        if (first)
            continue;
        // The copy keeps the whole segment's duration, starting at 0, not the selection's length.
        copy->setRange({ 0, r.duration });
        KRAudioPasteboard::sharedPasteboard().setSoundSegments({ copy }, track->format());
        return true;
    }
    return false;
}

bool KRWaveViewEditCommands::cut()
{
    // Built before the check, so its name goes on whatever step the cut opens.
    const NamedStep step(m_controller, tr("Cut"));
    return !refused(whyNotCut()) && removeRange(true);
}

bool KRWaveViewEditCommands::removeSelectedRange()
{
    const NamedStep step(m_controller, tr("Delete"));
    return !refused(whyNotOnSelection(tr("delete"))) && removeRange(false);
}

bool KRWaveViewEditCommands::removeRange(bool copyFirst)
{
    // Copying first puts the same selection on the pasteboard before it is removed.
    if (copyFirst)
        copy();
    const auto track = selectedSoundTrack();
    const VNTimeRange s = m_controller->selectedRange();
    const double tempo = this->tempo();
    // What goes, and what of it stays (in its place in the order, the right part in front).
    struct Removal {
        std::shared_ptr<KRTrackSegment> segment;
        std::vector<std::shared_ptr<KRTrackSegment>> remainders;
    };
    // Changes are collected first and applied after the loop, since removing and inserting while
    // walking track->segments() would disturb the list being walked.
    std::vector<Removal> removals;
    for (const auto& segment : track->segments()) {
        const VNTimeRange r = segment->range();
        if (!overlaps(r, s))
            continue;
        if (auto audio = std::dynamic_pointer_cast<KRAudioSegment>(segment)) {
            Removal removal { segment, {} };
            // The audio before and after the selection survives as new parts: with r from 10 s
            // lasting 8 and s from 12 s to 15 s, the left part is {0, 2} and the right {5, 3} of
            // the segment.
            if (r.location < s.location) {
                auto left = KRAudioSegment::segmentWithSegment(*audio, { 0, s.location - r.location });
                keepSettings(*left, *audio, true);
                removal.remainders.push_back(left);
            }
            if (r.end() > s.end()) {
                const double at = s.end() - r.location;
                auto right = KRAudioSegment::segmentWithSegment(*audio, { at, r.duration - at });
                keepSettings(*right, *audio, false);
                removal.remainders.push_back(right);
            }
            removals.push_back(std::move(removal));
        } else if (auto music = std::dynamic_pointer_cast<KRMusicSegment>(segment); music && music->notes()) {
            auto kept = std::make_shared<VNNoteContainer>();
            for (const VNNoteInfo& note : music->notes()->notes()) {
                const double at = noteTime(note, tempo);
                // Notes starting outside the selection, in the segment's own time, are kept.
                if (at < s.location - r.location || at >= s.end() - r.location)
                    kept->addNote(note);
            }
            // A segment left with no notes goes whole; one that lost only some gets the rest
            // through replaceNotes; one that lost none is left untouched.
            if (kept->noteCount() == 0)
                removals.push_back({ segment, {} }); // with its notes: undo brings them back
            else if (kept->noteCount() != music->notes()->noteCount())
                replaceNotes(m_controller, music, std::move(kept));
        }
    }
    for (const Removal& removal : removals) {
        const auto& list = track->segments();
        // The position is looked up again for each removal because earlier removals and inserts
        // shift the list.
        const std::size_t index = std::size_t(std::find(list.begin(), list.end(), removal.segment) - list.begin());
        track->removeSegment(removal.segment);
        // Every remainder is inserted at the removed segment's position, each insert pushing the
        // one before it back by one.
        for (const auto& part : removal.remainders)
            track->insertSegment(part, index);
    }
    // The selection pointed at segments and a range that are now gone, so both are cleared.
    m_controller->setSelectedSegment(nullptr);
    m_controller->resetSelection();
    return true;
}

bool KRWaveViewEditCommands::paste()
{
    const NamedStep step(m_controller, tr("Paste"));
    if (refused(whyNotPaste()))
        return false;
    const auto track = selectedSoundTrack();
    const KRAudioPasteboard& pasteboard = KRAudioPasteboard::sharedPasteboard();
    // Each item goes to the playhead plus its own start, so items keep their spacing.
    const double p = m_controller->currentPosition();
    const bool audioTrack = track->type() == KRTrackTypeMono || track->type() == KRTrackTypeStereo;
    bool otherFormat = false;
    bool acted = false;
    for (const auto& item : pasteboard.soundSegments()) {
        const VNTimeRange r = item->range();
        if (auto audio = std::dynamic_pointer_cast<KRAudioSegment>(item); audio && audioTrack) {
            // Audio in another format is skipped and reported in one alert after the loop.
            if (!pasteboard.formatMatchesTrackFormat(*track->format())) {
                otherFormat = true;
                continue;
            }
            audio->setRange({ p + r.location, r.duration });
            const uint32_t m = channelsOf(*track);
            // A segment with no more channels than the track has its last channel repeated to fill
            // it and is added at once.
            if (audio->channelCount() <= m) {
                repeatLastChannel(*audio, m);
                track->addSegment(audio);
                acted = true;
                continue;
            }
            // A stereo segment on a mono track: which side?
            auto* alert = new VNBlockAlertView(tr("Paste Audio"), tr("Please select channel to paste"), nullptr,
                tr("Cancel"), { tr("Paste Left (Ch0)"), tr("Paste Right (Ch1)") });
            alert->setObjectName("pasteChannelAlert");
            // The answer comes later, so the controller and track are captured as guarded and weak
            // pointers; the callback does nothing if either is gone or Cancel was chosen.
            alert->show([c = QPointer<KRWaveViewController>(m_controller), weak = std::weak_ptr<KRSoundTrack>(track),
                            audio](int index) {
                const auto asked = weak.lock();
                if (index < 1 || !c || !asked)
                    return;
                // The track may have gone or changed while the question was open.
                if (c->trackIndex(asked.get()) < 0 || channelsOf(*asked) != 1) {
                    logLine("paste: the track asked about is gone or no longer mono; nothing pasted");
                    return;
                }
                // Button 1 keeps only channel 0; button 2 trims to two channels and then removes
                // channel 0, leaving channel 1.
                if (index == 1) {
                    while (audio->channelCount() > 1)
                        audio->removeChannelAtIndex(audio->channelCount() - 1);
                } else {
                    while (audio->channelCount() > 2)
                        audio->removeChannelAtIndex(audio->channelCount() - 1);
                    audio->removeChannelAtIndex(0);
                }
                // The outer step's scope ended long before the answer, so the late paste names its
                // own step.
                const NamedStep pasted(c, tr("Paste"));
                asked->addSegment(audio);
                c->redrawView();
            });
        } else if (auto music = std::dynamic_pointer_cast<KRMusicSegment>(item);
                   music && track->type() == KRTrackTypeMusic) {
            // The segment's start is KRWaveViewSegmentEditor::fourBeatGridStart of the playhead
            // plus the item's offset, at the session tempo.
            music->setRange({ KRWaveViewSegmentEditor::fourBeatGridStart(p + r.location, tempo()), r.duration });
            track->addSegment(music);
            acted = true;
        }
    }
    if (otherFormat) {
        const StreamDescription& from = *pasteboard.format();
        const StreamDescription& to = *track->format();
        auto* alert = new VNBlockAlertView(tr("Paste Audio"),
            tr("The copied audio (%1 Hz, %2-bit) is not in this track's format (%3 Hz, %4-bit), so it was not pasted.")
                .arg(from.sampleRate)
                .arg(from.bitsPerChannel)
                .arg(to.sampleRate)
                .arg(to.bitsPerChannel),
            nullptr, tr("OK"), {});
        alert->setObjectName("pasteFormatAlert");
        alert->show({});
    }
    m_controller->redrawView();
    // False when nothing was added now: every audio item in another format, or a paste that waits
    // for the channel question.
    return acted;
}

bool KRWaveViewEditCommands::split()
{
    const NamedStep step(m_controller, tr("Split"));
    if (refused(whyNotSplit()))
        return false;
    // The whyNotSplit check above guarantees a track and an audio segment under the playhead.
    const auto audio = std::dynamic_pointer_cast<KRAudioSegment>(segmentToSplit());
    const bool done = selectedSoundTrack()->splitSegmentAtTime(audio, m_controller->currentPosition());
    // The selection is cleared whether or not the split happened.
    m_controller->setSelectedSegment(nullptr);
    m_controller->resetSelection();
    return done;
}

bool KRWaveViewEditCommands::deleteSegment()
{
    const NamedStep step(m_controller, tr("Delete Segment"));
    const auto segment = m_controller->selectedSegment();
    if (refused(segment ? QString() : tr("No segment is selected: select one first (Ctrl+Left or Ctrl+Right)")))
        return false;
    bool done = false;
    // Every track of the session is searched, stopping at the first that holds the segment; a
    // segment in no track still clears the selection but returns false.
    if (const auto& session = m_controller->model().currentSession())
        for (const auto& track : session->tracks())
            if (std::find(track->segments().begin(), track->segments().end(), segment) != track->segments().end()) {
                track->removeSegment(segment);
                done = true;
                break;
            }
    m_controller->setSelectedSegment(nullptr);
    m_controller->resetSelection();
    return done;
}

bool KRWaveViewEditCommands::selectTrack(int step)
{
    if (refused(whyNotSelectTrack()))
        return false;
    const auto& session = m_controller->model().currentSession();
    const long last = long(session->tracks().size()) - 1;
    const long current = m_controller->selectedTrackIndex();
    // With no track selected, Down takes the first lane and Up the last; otherwise the step is
    // clamped, so Down on the last of three tracks stays on it.
    const long index = current < 0 ? (step > 0 ? 0 : last) : std::clamp(current + step, 0L, last);
    m_controller->setSelectedTrack(session->tracks()[size_t(index)]);
    // Scrolls as needed so the newly selected lane is in view.
    m_controller->revealLane(index);
    return true;
}

bool KRWaveViewEditCommands::selectSegment(int step)
{
    if (refused(whyNotSelectSegment()))
        return false;
    // Picks the first lane, the same one whyNotSelectSegment checked for segments.
    if (!selectedSoundTrack())
        selectTrack(1);
    const auto track = selectedSoundTrack();
    // The track's list is in drawing order; the keys go by time.
    std::vector<std::shared_ptr<KRTrackSegment>> byTime = track->segments();
    // A stable sort by start time: segments starting together keep their drawing order.
    std::stable_sort(byTime.begin(), byTime.end(),
        [](const auto& a, const auto& b) { return a->range().location < b->range().location; });
    const long last = long(byTime.size()) - 1;
    const auto selected = std::find(byTime.begin(), byTime.end(), m_controller->selectedSegment());
    long index;
    if (selected != byTime.end()) {
        // Stepping from the selected segment is clamped, so Left on the first stays on it.
        index = std::clamp(long(selected - byTime.begin()) + step, 0L, last);
    } else {
        const double p = m_controller->currentPosition();
        // With nothing selected, the search starts from the first segment starting at or after the
        // playhead: starts 0, 4 and 9 with the playhead at 5 give 2, so Left picks the one at 4
        // and Right the one at 9; past every start, Right takes the last.
        const auto from = std::lower_bound(byTime.begin(), byTime.end(), p,
            [](const auto& segment, double t) { return segment->range().location < t; });
        index = step < 0 ? std::max(0L, long(from - byTime.begin()) - 1) : std::min(last, long(from - byTime.begin()));
    }
    // The selection a hold on the segment makes, its time range included: Copy, Cut and
    // Delete act on it as on a segment picked by the pointer.
    m_controller->selectSegment(track, byTime[size_t(index)]);
    // Scrolls so the chosen segment's start is in view.
    m_controller->revealTime(byTime[size_t(index)]->range().location);
    return true;
}

bool KRWaveViewEditCommands::deleteSelection()
{
    // A selected segment wins over the time selection.
    return m_controller->selectedSegment() ? deleteSegment() : removeSelectedRange();
}

void KRWaveViewEditCommands::setSegmentMuted(bool muted)
{
    // Nothing selected or no change in state opens no undo step.
    if (const auto segment = m_controller->selectedSegment(); segment && segment->muted() != muted) {
        const NamedStep step(m_controller, muted ? tr("Mute Segment") : tr("Unmute Segment"));
        undoMuted(m_controller, segment, muted);
    }
}

bool KRWaveViewEditCommands::addAutomationMark(const std::string& parameter, double time, float value)
{
    const auto track = selectedSoundTrack();
    // The selected track must know the parameter; otherwise nothing changes and false is returned.
    if (!track || !track->informationForParameter(parameter))
        return false;
    // Registered before the mark is added, so undo returns the marks and the parameter's switch as
    // they were before this call.
    KRWaveViewAutomationPolicy::registerUndoOfParameter(m_controller, track, parameter);
    // The time is narrowed to float and the value capped at 1.
    track->addAutomationMark({ float(time), std::min(value, 1.0f) }, parameter);
    // Adding a mark also switches on automation of that parameter for the track.
    m_controller->model().setAutomationParameter(parameter, true, track);
    m_controller->redrawView();
    return true;
}

void KRWaveViewEditCommands::confirmDeleteTrack()
{
    const auto track = selectedSoundTrack();
    if (!track)
        return;
    auto* alert
        = new VNBlockAlertView(tr("Delete Track"), tr("Do you want to proceed? Undo (Ctrl+Z) brings the track back."),
            nullptr, tr("Cancel"), { tr("Delete Track") });
    alert->setObjectName("deleteTrackAlert");
    alert->setDestructiveButtonIndex(1, tr("Deletes the track; Undo (Ctrl+Z) brings it back with its segments"));
    // The track is held weakly so the open question does not keep it alive; only the Delete Track
    // button, index 1, acts, and only while the track is still in the session.
    alert->show(
        [c = QPointer<KRWaveViewController>(m_controller), weak = std::weak_ptr<KRSoundTrack>(track)](int index) {
            const auto asked = weak.lock();
            if (index != 1 || !c || !asked || c->trackIndex(asked.get()) < 0)
                return;
            // The selection and the strip are cleared before the model deletes the track, so
            // nothing still points at it; the strip goes only if it shows this track.
            c->setSelectedSegment(nullptr);
            if (c->selectedTrack().get() == static_cast<KRSoundBus*>(asked.get()))
                c->setSelectedTrack(nullptr);
            c->resetSelection();
            c->model().deleteTrack(asked);
        });
}
