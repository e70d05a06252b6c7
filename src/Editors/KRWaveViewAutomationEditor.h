#pragma once

// Editing automation curves on the lanes. Holding a finger 0.5 s on a curve adds a mark there
// (the pressed time and height), or removes the mark under the finger, switching the parameter's
// automation off when its last mark goes. Dragging a mark moves it in time, strictly between its
// neighbours and never before 0, and in value, 0 at the lane's bottom to 1 at its top. Each
// press or drag is one undo step. Every change goes through the bus, which republishes what the
// render thread reads. Main thread only.

#include "KRWaveViewAutomationPolicy.h"
#include "KRWaveViewInstrument.h"

#include <QPointF>

#include <memory>
#include <optional>

class KRWaveViewLongPressGestureRecognizer;
class KRWaveViewPanGestureRecognizer;
class VNGestureRecognizer;

class KRWaveViewAutomationEditor : public KRWaveViewInstrument {
public:
    explicit KRWaveViewAutomationEditor(KRWaveViewController* controller);
    ~KRWaveViewAutomationEditor() override;

    KRWaveViewPanGestureRecognizer& panGestureRecognizer() const { return *m_panGestureRecognizer; }
    KRWaveViewLongPressGestureRecognizer& longPressGestureRecognizer() const { return *m_longPressGestureRecognizer; }

    // The long press, when it begins.
    void markWasPressedForAWhile(QPointF location);
    // One drag: where it starts, then each translation and current location.
    void beginDrag(QPointF location);
    void updateDrag(QPointF translation, QPointF location);
    void endDrag();

private:
    void markDidPan(VNGestureRecognizer& recognizer);

    std::unique_ptr<KRWaveViewPanGestureRecognizer> m_panGestureRecognizer;
    std::unique_ptr<KRWaveViewLongPressGestureRecognizer> m_longPressGestureRecognizer;
    QPointF m_panOrigin;
    std::optional<KRAutomationMarkHandle> m_mark;
};
