#pragma once

// The mixer: one channel strip per bus (when the model shows buses) and per track, side
// by side in session order, then a translucent NEW TRACK strip while there are fewer
// than 96 strips. Holding the NEW TRACK strip fades it in and adds a mono track when it
// is opaque (Insert adds one at once). Holding (or right-clicking) a track strip's
// header puts that strip into editing: the others dim, the header drags the strip to
// another place (reordering the session's tracks), the colour bar renames it and the
// close button deletes it after a confirmation. Escape, a click beside the strip, or
// any change of the track list ends editing. Scrolling comes to rest on strip
// boundaries. Strips take the mixer's height but never get lower than keeps their faders
// usable: a shorter mixer scrolls up and down.
//
// A rebuild keeps the strips that still match the session and makes only the missing
// ones; a strip in editing that a rebuild drops leaves editing first, so the mixer
// never points at a strip that is gone.
//
// Main thread only.

#include "KRBusViewController.h"
#include "VNButton.h"
#include "VNViewController.h"

#include <QPointer>

#include <memory>
#include <vector>

class KRModel;
class KRSoundBus;
class KRSoundSession;
class KRTrackViewController;
class QAction;
class QScrollArea;
class QTimer;

class KRMixerViewController : public VNViewController, public KRBusViewControllerControllerDelegate {
    Q_OBJECT
public:
    static KRMixerViewController* controller(KRModel& model);
    explicit KRMixerViewController(KRModel& model, QObject* parent = nullptr);
    ~KRMixerViewController() override;

    // The strip of one bus or track, named as the mixer names it, meters running, with
    // no delegate: what the timeline editor shows beside its lanes. The caller owns it.
    static KRBusViewController* stripForBus(KRModel& model, const std::shared_ptr<KRSoundBus>& bus);

    // The strips in display order (bus strips first).
    const std::vector<KRBusViewController*>& strips() const { return m_tracks; }
    KRTrackViewController* newTrackStrip() const { return m_dummyTrack; }
    KRTrackViewController* editedStrip() const { return m_draggingTrackViewController; }
    int stripWidth() const;
    // Every strip takes the mixer's height, at least a strip's least: a shorter mixer
    // scrolls up and down rather than shorten the faders.
    void fitStripsToHeight();

    void reinitializeTracks(bool animated);
    bool addDefaultTrack();
    void startAddingProcess();
    void cancelAddingProcess();
    double newTrackAlpha() const { return m_newTrackAlpha; }

    void edit(KRTrackViewController* strip);
    void cancel();
    // Asks, then deletes the edited strip's track.
    void deleteEditedTrack();
    // Keyboard reordering of the strip in editing: one place left (-1) or right (+1).
    void moveEditedStrip(int places);

    void setCurrentPosition(double seconds);
    // The rest offset for a scroll that would end at x.
    double targetContentOffset(double x) const;

    bool trackViewControllerShouldStartEditing(KRBusViewController* strip) override;
    bool trackViewControllerShouldStartDragAt(KRBusViewController* strip, QPoint origin) override;
    void trackViewControllerWillDragFrom(KRBusViewController* strip, QPoint origin, QPoint* newOrigin) override;
    void trackViewControllerDidEndDrag(KRBusViewController* strip) override;

    QScrollArea* scrollView();
    QWidget* contentView() const { return m_content; }
    VNButton* deleteButton() const { return m_deleteButton; }
    QWidget* cancelButton() const { return m_cancelButton; }
    QAction* newTrackAction() const { return m_newTrackAction; }
    QAction* deleteTrackAction() const { return m_deleteTrackAction; }
    QAction* cancelEditingAction() const { return m_cancelEditingAction; }
    QAction* renameAction() const { return m_renameAction; }
    QAction* moveLeftAction() const { return m_moveLeftAction; }
    QAction* moveRightAction() const { return m_moveRightAction; }

protected:
    QWidget* loadView() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    size_t busStripCount() const;
    void nameStrips();
    void updateActions();
    void snapScroll();
    void placeNewTrackStrip();
    void setNewTrackAlpha(double alpha, double seconds, std::function<void()> completion = {});
    // Drops a strip: at once, or after fading out.
    void dropStrip(KRBusViewController* strip, bool animated);

    KRModel& m_model;
    std::shared_ptr<KRSoundSession> m_builtSession; // the session the strips were built for
    std::vector<KRBusViewController*> m_tracks;
    KRTrackViewController* m_dummyTrack = nullptr;
    KRTrackViewController* m_draggingTrackViewController = nullptr;
    QPointer<VNButton> m_deleteButton;
    QPointer<QWidget> m_cancelButton;
    QWidget* m_content = nullptr;
    QPointer<QWidget> m_viewport;
    VNButton* m_newTrackButton = nullptr;
    QTimer* m_snapTimer = nullptr;
    double m_newTrackAlpha = 0.1;
    uint64_t m_addingGeneration = 0;
    std::vector<NotificationCenter::Token> m_observers;

    QAction* m_newTrackAction = nullptr;
    QAction* m_deleteTrackAction = nullptr;
    QAction* m_cancelEditingAction = nullptr;
    QAction* m_renameAction = nullptr;
    QAction* m_moveLeftAction = nullptr;
    QAction* m_moveRightAction = nullptr;
};
