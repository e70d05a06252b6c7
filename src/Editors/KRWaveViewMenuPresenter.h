#pragma once

// Opens the edit popover: a finger held 1.0 s (or a right-click) within 32 device pixels of the
// playhead, or inside the time selection, on a lane. Near the playhead the menu acts at the
// playhead; inside the selection the playhead first moves to the pressed time. The menu learns
// the pressed height in its lane (1 at the top). Not while the view is flinging. Main thread
// only.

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

private:
    std::unique_ptr<KRWaveViewLongPressGestureRecognizer> m_gestureRecognizer;
    QPointer<KRWaveViewTrackMenuController> m_menu;
};
