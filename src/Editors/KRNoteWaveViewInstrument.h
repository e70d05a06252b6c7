#pragma once

// The note editor's gestures, each family an instrument owning its recognizers on the editor's
// OpenGL view (VNGestureArena gives every gesture its mouse and wheel twin):
//  - KRNoteWaveViewPanner: a drag or the wheel scrolls time and the lane;
//  - KRNoteWaveViewZoomer: a pinch (Ctrl+wheel) zooms time, a vertical one (Ctrl+Shift+wheel)
//    the lane, keeping what is under the pointer in place;
//  - KRNoteWaveViewSelector: a tap (click) adds or removes a note, a long press (a held or
//    right button) selects the note under it as it moves.
// None draws an overlay. The editor owns its instruments, so one never outlives it. Main
// thread only.

#include "KRTimelineInstrument.h"
#include "KRTimelineNavigation.h"

#include <memory>

class KRNoteEditViewController;
class KROpenGLView;
class KRWaveViewLongPressGestureRecognizer;
class KRWaveViewPanGestureRecognizer;
class KRWaveViewPinchGestureRecognizer;
class KRWaveViewTapGestureRecognizer;
class VNGestureRecognizer;

class KRNoteWaveViewInstrument : public KRTimelineInstrument {
public:
    // Makes the editor's drawing context current, as the wave view's instruments do.
    explicit KRNoteWaveViewInstrument(KRNoteEditViewController* controller);
    ~KRNoteWaveViewInstrument() override;
    KRNoteEditViewController* waveController() const { return m_waveController; }
    KROpenGLView* waveView() const;

private:
    KRNoteEditViewController* m_waveController;
};

class KRNoteWaveViewPanner final : public KRNoteWaveViewInstrument {
public:
    explicit KRNoteWaveViewPanner(KRNoteEditViewController* controller);
    ~KRNoteWaveViewPanner() override;
    void viewDidPan(VNGestureRecognizer& recognizer);
    KRWaveViewPanGestureRecognizer& gestureRecognizer() const { return *m_gestureRecognizer; }

private:
    std::unique_ptr<KRWaveViewPanGestureRecognizer> m_gestureRecognizer;
    KRTimelineNavigation m_navigation;
};

class KRNoteWaveViewZoomer final : public KRNoteWaveViewInstrument {
public:
    explicit KRNoteWaveViewZoomer(KRNoteEditViewController* controller);
    ~KRNoteWaveViewZoomer() override;
    void viewDidPinch(VNGestureRecognizer& recognizer);

private:
    std::unique_ptr<KRWaveViewPinchGestureRecognizer> m_gestureRecognizer;
    KRTimelineNavigation m_navigation;
};

class KRNoteWaveViewSelector final : public KRNoteWaveViewInstrument {
public:
    explicit KRNoteWaveViewSelector(KRNoteEditViewController* controller);
    ~KRNoteWaveViewSelector() override;

private:
    std::unique_ptr<KRWaveViewTapGestureRecognizer> m_tapRecognizer;
    std::unique_ptr<KRWaveViewLongPressGestureRecognizer> m_pressRecognizer;
};
