#pragma once

// The note editor: the piano roll of the session's selected music track, one tall lane under
// a band of rulers and an empty top margin. Its geometry is the wave view's (x of time t is
// (t - timeOffset) / timeScale, device pixels, y down) with its own lane height and margin.
//
// Its instruments (KRNoteWaveViewInstrument.h) scroll, zoom, add, remove and select notes: a
// click on empty ground inside a segment adds a note there (unquantized, in the pitch row under
// the pointer), a click on a drawn note removes it, a held or right button selects the note
// under it; Delete removes the selected note. Notes are hit-tested with the very layout they are drawn
// with: the session's tempo, quantization and time signature of the moment, so a tempo change
// never leaves a drawn note unreachable. Edits change the segment's note container in place;
// the container republishes its snapshot for the render thread on every edit. No undo.
// Main thread only.

#include "KROpenGLViewRenderer.h"
#include "NotificationCenter.h"
#include "VNViewController.h"

#include <QPointF>
#include <QPointer>
#include <QRectF>

#include <map>
#include <memory>
#include <string>
#include <vector>

class KRBeatRuler;
class KRFrameRuler;
class KRModel;
class KRMusicSegment;
class KRNoteWaveViewInstrument;
class KROpenGLView;
class KRSoundTrack;
class KRTimeRuler;
class QAction;
class VNOpenGLFont;

// The note editor's geometry on the desktop (the pad), set from the view's scale factor s.
extern double KRNoteEditRulerHeight; // 48 x s
extern double KRNoteEditLaneHeight; // 222 x s
extern double KRNoteEditTopMargin; // 46, unscaled

class KRNoteEditViewController : public VNViewController, public KROpenGLViewRenderer {
    Q_OBJECT
public:
    explicit KRNoteEditViewController(KRModel& model, QObject* parent = nullptr);
    ~KRNoteEditViewController() override;

    KRModel& model() const { return m_model; }
    KROpenGLView* waveView() const { return m_glView; }

    double timeScale() const { return m_timeScale; }
    void setTimeScale(double timeScale); // clamped to [0.00001, 10000]
    double timeOffset() const { return m_timeOffset; }
    void setTimeOffset(double timeOffset);
    double trackScale() const { return m_trackScale; }
    void setTrackScale(double trackScale); // at least 0.3
    double trackOffset() const { return m_trackOffset; }
    void setTrackOffset(double trackOffset);
    // The lane's rectangle in device pixels for a view of width w.
    QRectF laneRect(double width) const;

    // After a drag or a pinch: the lane's left edge and top come back inside the view.
    void settleInsideLimits();

    // False, changing nothing, for an empty or taken name. "Panner", "Zoomer" and "Selector"
    // are registered when the view loads.
    bool addInstrument(std::unique_ptr<KRNoteWaveViewInstrument> instrument, const std::string& name);
    void removeInstrumentNamed(const std::string& name);
    KRNoteWaveViewInstrument* instrumentForName(const std::string& name) const;

    // What a tap, a long press and Delete do; p in device pixels.
    void viewWasTapped(QPointF p);
    void viewWasPressedForAWhile(QPointF p);
    void deleteSelectedNote();

    // Lays the selected track's segments out as they are drawn (each segment's rect), so a
    // hit test never waits for a frame. Called by every frame and every gesture.
    void layoutSegments(double width);

    QAction* deleteAction() const { return m_deleteAction; }
    void redrawView();

    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void openGLViewDidChangeScaleFactor(KROpenGLView* view, double factor) override;
    void openGLViewRenderContent(KROpenGLView* view, const QRectF& rect) override;

protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<KRSoundTrack> track() const;
    std::shared_ptr<KRMusicSegment> segmentAt(double t) const;
    // Index of the first note of the segment whose drawn rectangle holds p (the last one with
    // lastWins), -1 for none.
    long noteAt(const KRMusicSegment& segment, QPointF p, bool lastWins) const;
    void addNote(KRMusicSegment& segment, double t, QPointF p);

    KRModel& m_model;
    NotificationCenter& m_center;
    QPointer<KROpenGLView> m_glView;
    QAction* m_deleteAction = nullptr;
    std::shared_ptr<VNOpenGLFont> m_font;
    std::unique_ptr<KRTimeRuler> m_timeRuler;
    std::unique_ptr<KRFrameRuler> m_frameRuler;
    std::unique_ptr<KRBeatRuler> m_beatRuler;
    double m_timeScale = 0.01;
    double m_trackScale = 3.0;
    double m_timeOffset = 0;
    double m_trackOffset = 0;
    std::map<std::string, std::unique_ptr<KRNoteWaveViewInstrument>> _instruments;
    std::vector<NotificationCenter::Token> m_observers;
};
