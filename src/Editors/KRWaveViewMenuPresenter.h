#pragma once

// Opens the edit popover: a finger held 1.0 s (or a right-click) within 32 device pixels of the
// playhead, or inside the time selection, on a lane. Near the playhead the menu acts at the
// playhead; inside the selection the playhead first moves to the pressed time. The menu learns
// the pressed height in its lane (1 at the top). Not while the view is flinging.
//
// The keyboard's twin (the Menu key, Shift+F10: a context-menu event the wave view hands on)
// opens it where a right-click would act on what is selected: at the selected segment, on its
// lane, at the playhead while that lies in the segment, else at the segment's start, where the
// playhead moves as it would for a right-click there; with no segment selected, at the
// playhead on the selected track's lane, or on the topmost lane shown when no track is
// selected. What it points at is scrolled into sight first, and it points at the lane's middle
// (an automation mark from it lands at half height). Main thread only.

#include "KRWaveViewInstrument.h"

#include <QPointF>
#include <QPointer>

#include <memory>

class KRWaveViewLongPressGestureRecognizer;
class KRWaveViewTrackMenuController;
class VNGestureRecognizer;

class KRWaveViewMenuPresenter : public KRWaveViewInstrument {
public:
    static constexpr double kPlayheadZone = 32;

    explicit KRWaveViewMenuPresenter(KRWaveViewController* controller);
    ~KRWaveViewMenuPresenter() override;

    KRWaveViewLongPressGestureRecognizer& gestureRecognizer() const { return *m_gestureRecognizer; }
    // The menu opened last, while it is shown.
    KRWaveViewTrackMenuController* presentedMenu() const { return m_menu; }

    bool gestureRecognizerShouldBegin(QPointF location) const;
    // The press, when it begins; false when it opened nothing.
    bool viewDidPressForAWhile(QPointF location);
    // The context-menu key; false, saying why in the status line, when the session has no
    // lane to open it on.
    bool contextMenuKeyPressed();

private:
    // Opens the menu acting at `position` for the lane coordinate `lane` (its index is the
    // integer part), pointing at `location` of the wave view.
    void present(double position, double lane, QPointF location);

    std::unique_ptr<KRWaveViewLongPressGestureRecognizer> m_gestureRecognizer;
    QPointer<KRWaveViewTrackMenuController> m_menu;
};
