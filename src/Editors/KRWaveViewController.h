#pragma once

// The wave view: the timeline editor of the whole session. Every track of the current session
// is one lane under a band of rulers; lanes, segments (waveforms or piano-roll previews), the
// time selection, the instruments' overlays, the rulers and the playhead are drawn into one
// OpenGL view. It owns the view state (zoom and scroll on both axes), the registry of gesture
// instruments, the cache of segment drawers, the inertial scrolling and autoscroll, and the
// channel strip of the selected track or bus, which slides in at its left edge.
//
// Geometry is in device pixels of the OpenGL view, origin top left, y down: x of a time t is
// (t - timeOffset) / timeScale; the lane of track i has its top at
// KRWaveViewRulerHeight + i x laneHeight - trackOffset.
//
// The playhead and autoscroll follow the transport through KRWaveViewTransport (the model by
// default; tests drive a transport of their own). Main thread only.

#include "KRAcceleratingObject.h"
#include "KROpenGLViewRenderer.h"
#include "NotificationCenter.h"
#include "VNTimeRange.h"
#include "VNViewController.h"

#include <QPointF>
#include <QPointer>
#include <QRectF>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class KRBeatRuler;
class KRFrameRuler;
class KRModel;
class KROpenGLView;
class KRSoundBus;
class KRSoundTrack;
class KRTimeRuler;
class KRTrackSegment;
class KRWaveViewEditCommands;
class KRWaveViewInstrument;
class KRWaveViewOpenGLCell;
class VNDisplayLink;
class VNOpenGLFont;

// Shared with the instruments; set from the view's scale factor s (the desktop is the pad).
extern double KRWaveViewRulerHeight; // 48 x s
extern double KRWaveViewLaneHeight; // 96 x s
extern double KRWaveViewDeceleration; // 3000 x s, device pixels per second squared
extern double KRWaveViewBounceDuration; // 0.2 x s, seconds
extern double KRWaveViewOverscroll; // 50 x s

// What the wave view reads of the transport and how it moves the playhead.
struct KRWaveViewTransport {
    std::function<double()> currentPosition;
    std::function<void(double)> setCurrentPosition;
    std::function<bool()> playing;
    std::function<bool()> willRecord;
    std::function<std::optional<std::vector<std::shared_ptr<KRTrackSegment>>>(const KRSoundTrack&)>
        liveRecordingSegments;

    // The model's transport.
    static KRWaveViewTransport model(KRModel& model);
};

class KRWaveViewController : public VNViewController, public KROpenGLViewRenderer {
    Q_OBJECT
public:
    // The empty selection's location: NSNotFound as a double.
    static constexpr double kEmptySelectionLocation = 9223372036854775808.0;
    static constexpr VNTimeRange emptySelection() { return { kEmptySelectionLocation, 0 }; }
    static bool isEmptySelection(const VNTimeRange& range) { return range.location == kEmptySelectionLocation; }

    explicit KRWaveViewController(KRModel& model, QObject* parent = nullptr);
    // +controller: on the shared model.
    static KRWaveViewController* controller();
    ~KRWaveViewController() override;

    KRModel& model() const { return m_model; }
    void setTransport(KRWaveViewTransport transport) { m_transport = std::move(transport); }
    const KRWaveViewTransport& transport() const { return m_transport; }

    KROpenGLView* glView() const { return m_glView; }
    KROpenGLView* waveView() const { return m_glView; }

    // View state ------------------------------------------------------------------
    double timeScale() const { return m_timeScale; }
    // Clamped to [0.00001, 10000].
    void setTimeScale(double timeScale);
    double timeOffset() const { return m_timeOffset; }
    void setTimeOffset(double timeOffset);
    double trackScale() const { return m_trackScale; }
    void setTrackScale(double trackScale);
    double trackOffset() const { return m_trackOffset; }
    void setTrackOffset(double trackOffset);
    double laneHeight() const;

    double currentPosition() const;
    // Moves the transport and puts the playhead at rest there.
    void setCurrentPosition(double seconds);

    VNTimeRange selectedRange() const { return _selectedRange; }
    void setSelectedRange(VNTimeRange range);
    // Clears the time selection and the selected segment (and so its editor).
    void resetSelection();
    std::shared_ptr<KRTrackSegment> selectedSegment() const { return m_selectedSegment.lock(); }
    void setSelectedSegment(const std::shared_ptr<KRTrackSegment>& segment);

    // The strip's track or bus; null without a strip.
    std::shared_ptr<KRSoundBus> selectedTrack() const { return m_selectedBus; }
    // Its index in the session's tracks by identity; -1 when none.
    long selectedTrackIndex() const;
    // The index (the lane) of a track or bus in the session's tracks, by identity; -1 when it
    // is not there.
    long trackIndex(const KRSoundBus* track) const;
    void setSelectedTrack(const std::shared_ptr<KRSoundBus>& track, bool animated = false);
    QWidget* stripView() const { return m_stripView; }

    void redrawView();

    // Instruments -------------------------------------------------------------------
    // False, changing nothing, for an empty or taken name.
    bool addInstrument(std::unique_ptr<KRWaveViewInstrument> instrument, const std::string& name);
    void removeInstrumentNamed(const std::string& name);
    KRWaveViewInstrument* instrumentForName(const std::string& name) const;
    // The instruments the view gets when it loads, by name, in order; tests may replace it
    // before the view loads.
    using InstrumentFactory = std::function<std::unique_ptr<KRWaveViewInstrument>(KRWaveViewController*)>;
    static std::vector<std::pair<std::string, InstrumentFactory>>& standardInstruments();
    // Made for the selected segment; none until the segment editor exists.
    static InstrumentFactory& segmentEditorFactory();

    // Geometry --------------------------------------------------------------------
    // The track whose lane is under the point (x unused; the ruler band is not excluded).
    std::shared_ptr<KRSoundTrack> trackAtLocation(QPointF location) const;
    QRectF rectForSegment(const KRTrackSegment& segment, const KRSoundTrack& track) const;

    // Undo targets ----------------------------------------------------------------
    void undoSelectedRange(VNTimeRange range, const std::shared_ptr<KRTrackSegment>& segment);
    void undoFadeInChange(double seconds, const std::shared_ptr<KRTrackSegment>& segment);
    void undoFadeoutChange(double seconds, const std::shared_ptr<KRTrackSegment>& segment);
    // A range change that also moved the read offset (a start trim): both come back together.
    void undoSelectedRangeAndPhase(VNTimeRange range, double phase, const std::shared_ptr<KRTrackSegment>& segment);

    // The timeline's editing commands and their keyboard actions (on the wave view).
    KRWaveViewEditCommands& editCommands() const { return *m_editCommands; }

    // Drops every segment drawer (and its waveform cache).
    void invalidateCache();
    std::size_t segmentDrawerCount() const { return _segmentDrawers.size(); }

    // Animation ---------------------------------------------------------------------
    void startAnimation();
    void stopAnimation();
    bool animating() const { return m_displayLink != nullptr; }
    bool autoScrolling() const { return animating() && m_cursorAccelerator.velocity != 0; }
    // A fling with the pan's final velocity (device pixels per second), or (0, 0) to spring
    // back inside the limits.
    void startRelaxationAnimationWithVelocity(QPointF velocity);
    // One animation frame.
    void updateViewAnimation();
    // One autoscroll step ("Model.outputStatisticsDidChange").
    void outputStatisticsDidChange();
    void modelStateDidChange();
    // The playhead's time now.
    double playheadTime() const;
    const KRAcceleratingObject& timeAccelerator() const { return m_timeAccelerator; }
    const KRAcceleratingObject& trackAccelerator() const { return m_trackAccelerator; }
    const KRAcceleratingObject& cursorAccelerator() const { return m_cursorAccelerator; }

    // Appearance: the view observes the transport's state while it is shown.
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // Rendering ---------------------------------------------------------------------
    void openGLViewDidChangeScaleFactor(KROpenGLView* view, double factor) override;
    void openGLViewRenderContent(KROpenGLView* view, const QRectF& rect) override;
    void drawTrack(const std::shared_ptr<KRSoundTrack>& track, const QRectF& rect, KROpenGLView* view);
    void drawSegment(const std::shared_ptr<KRTrackSegment>& segment, const KRSoundTrack& track, const QRectF& rect,
        KROpenGLView* view, bool liveRecording);
    void drawSegmentContents(const std::shared_ptr<KRTrackSegment>& segment, const KRSoundTrack& track,
        const QRectF& rect, KROpenGLView* view);

    KRTimeRuler& timeRuler() const { return *m_timeRuler; }
    KRFrameRuler& frameRuler() const { return *m_frameRuler; }
    KRBeatRuler& beatRuler() const { return *m_beatRuler; }

protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    double animationTime() const;
    void layoutGLView();
    QWidget* makeStrip(const std::shared_ptr<KRSoundBus>& bus);
    void observeStateChanges();
    int backingWidth() const;
    int backingHeight() const;

    KRModel& m_model;
    NotificationCenter& m_center;
    KRWaveViewTransport m_transport;

    QPointer<KROpenGLView> m_glView;
    std::shared_ptr<VNOpenGLFont> m_font;
    std::unique_ptr<KRTimeRuler> m_timeRuler;
    std::unique_ptr<KRFrameRuler> m_frameRuler;
    std::unique_ptr<KRBeatRuler> m_beatRuler;

    struct CachedDrawer {
        std::weak_ptr<KRTrackSegment> segment;
        std::shared_ptr<KRWaveViewOpenGLCell> drawer;
    };
    std::unordered_map<const KRTrackSegment*, CachedDrawer> _segmentDrawers;

    double m_timeScale = 0.01;
    double m_trackScale = 1;
    double m_timeOffset = 0;
    double m_trackOffset = 0;
    double m_lastAutoscrollTimeOffset = -1;
    double m_lastAutoScrollXCoordinate = 0;
    KRAcceleratingObject m_timeAccelerator;
    KRAcceleratingObject m_trackAccelerator;
    KRAcceleratingObject m_cursorAccelerator;
    std::optional<double> m_animationStartTime;
    std::unique_ptr<VNDisplayLink> m_displayLink;

    std::shared_ptr<KRSoundBus> m_selectedBus;
    QPointer<QWidget> m_stripView;
    std::weak_ptr<KRTrackSegment> m_selectedSegment;
    VNTimeRange _selectedRange = emptySelection();
    std::map<std::string, std::unique_ptr<KRWaveViewInstrument>> _instruments;

    std::vector<NotificationCenter::Token> m_observers;
    NotificationCenter::Token m_stateObserver;
    KRWaveViewEditCommands* m_editCommands; // a child QObject
};
