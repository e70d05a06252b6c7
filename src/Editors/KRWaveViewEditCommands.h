#pragma once

// The timeline's editing commands on the wave view controller's state: its selected track T,
// selected segment G, time selection S and playhead P. Each command changes the session as one
// undo step (the changes of one main-loop pass are one step). The edit popover runs them from
// its rows; the keyboard runs them through this object's actions, which live on the wave view
// and answer while it has the focus: Ctrl+X cut, Ctrl+C copy, Ctrl+V paste, Delete, Ctrl+T
// split, Ctrl+Z undo, Ctrl+Shift+Z redo; Up and Down select the track above or below,
// Ctrl+Left and Ctrl+Right the selected track's segment before or after, selected as a hold on
// it selects it (KRWaveViewController::selectSegment): its range becomes S.
//
// A command that cannot act now says why and changes nothing: its action is disabled with the
// reason as its tooltip (VNDisabledReason); its key, rather than doing nothing, tells the reason
// in the window's status line (UserInterfaceHooks::showStatus); run anyway (an edit popover's
// row) it tells the same. Nothing registers an undo step without a change the user sees: a
// segment that only touches S at its edge is not part of S.
//
// - copy puts the part of the first segment of T (in track order) that overlaps S on the
//   pasteboard: audio as a part over the same files, music as the notes in S moved to start at
//   beat 0. Segments in front that start later are passed over, not the end of the walk.
// - cut copies, then removes what S covers of T's segments: audio parts outside S stay as new
//   segments (each keeps the mute flag, the left the fade-in and the right the fade-out, clipped);
//   music loses the notes in S, and a segment left without notes goes (with its notes, so undo
//   brings them back). Undo restores the notes of a music segment that stays.
// - paste puts the pasteboard's segments at P on T: audio of another sample format is refused
//   with an alert; a mono segment on a stereo track plays its channel on both sides; a stereo
//   one on a mono track asks which channel, and goes to the track the question was asked for,
//   only while that is still in the session and still mono; music lands on the four-beat grid.
// - split cuts the first audio segment of T that holds P strictly inside, in two.
//
// Main thread only.

#include "VNTimeRange.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class KRSoundBus;
class KRSoundTrack;
class KRTrackSegment;
class KRWaveViewController;
class QAction;
class QKeyEvent;
class QWidget;

class KRWaveViewEditCommands : public QObject {
    Q_OBJECT
public:
    explicit KRWaveViewEditCommands(KRWaveViewController* controller);
    ~KRWaveViewEditCommands() override;

    QAction* cutAction() const { return m_cut; }
    QAction* copyAction() const { return m_copy; }
    QAction* pasteAction() const { return m_paste; }
    QAction* deleteAction() const { return m_delete; }
    QAction* splitAction() const { return m_split; }
    QAction* undoAction() const { return m_undo; }
    QAction* redoAction() const { return m_redo; }
    QAction* previousTrackAction() const { return m_previousTrack; }
    QAction* nextTrackAction() const { return m_nextTrack; }
    QAction* previousSegmentAction() const { return m_previousSegment; }
    QAction* nextSegmentAction() const { return m_nextSegment; }
    // Puts the actions on the widget, answering while it (or a child) has the focus.
    void attachTo(QWidget* widget);
    // Brings the actions' enabled states up to date.
    void updateActions();

    // T as a track; null when the selection is a bus or nothing.
    std::shared_ptr<KRSoundTrack> selectedSoundTrack() const;

    // Each command answers false, and says why, when it could not act.
    bool copy();
    bool cut();
    // cut without the copy (the Delete key on a time selection).
    bool removeSelectedRange();
    // False when nothing was pasted now: nothing fits the track (said why), the copied audio
    // is of another format (an alert says so), or a question of which channel waits.
    bool paste();
    // False when no audio segment of T holds P.
    bool split();
    // Removes G from its track; false without one.
    bool deleteSegment();
    // G's mute flag, undoable.
    void setSegmentMuted(bool muted);
    // Adds a mark to the parameter of T and switches its automation on, undoable.
    bool addAutomationMark(const std::string& parameter, double time, float value);
    // Asks "Delete Track"; on "Delete" deletes the track asked about, if still in the session.
    void confirmDeleteTrack();
    // Delete: the selected segment, else what the time selection covers.
    bool deleteSelection();
    // The lane `step` lanes below T (above for a negative step); with no T, the first lane
    // going down, the last going up. The lane is scrolled into view.
    bool selectTrack(int step);
    // T's segment `step` places after G in time (before for a negative step). Without G: going
    // back, the last segment that starts before P (the part before a split at P); going on,
    // the first that starts at or after it. Without T, the first lane's. The segment's start
    // is scrolled into view.
    bool selectSegment(int step);

    // Why each command cannot act now; empty when it can.
    QString whyNotCopy() const;
    QString whyNotCut() const;
    QString whyNotDelete() const;
    QString whyNotPaste() const;
    QString whyNotSplit() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool removeRange(bool copyFirst);
    double tempo() const;
    void performed();
    QString whyNotSelectTrack() const;
    QString whyNotSelectSegment() const;
    QString selectedLaneTitle() const;
    // Why the time selection gives `verb` nothing of T to act on; empty when it does.
    QString whyNotOnSelection(const QString& verb) const;
    // The audio segment of T that holds P strictly; null when none.
    std::shared_ptr<KRTrackSegment> segmentToSplit() const;
    // Tells the user why a command did not act; false when there was no reason.
    static bool refused(const QString& reason);
    // The disabled action of the widget's that `key` would give; null when none.
    QAction* disabledActionFor(QObject* widget, const QKeyEvent& key) const;

    KRWaveViewController* m_controller;
    QAction* m_cut;
    QAction* m_copy;
    QAction* m_paste;
    QAction* m_delete;
    QAction* m_split;
    QAction* m_undo;
    QAction* m_redo;
    QAction* m_previousTrack;
    QAction* m_nextTrack;
    QAction* m_previousSegment;
    QAction* m_nextSegment;
};
