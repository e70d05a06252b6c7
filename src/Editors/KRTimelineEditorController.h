#pragma once

// What both timeline editors are made of: the wave view (KRWaveViewController, every track of
// the session a lane) and the note editor (KRNoteEditViewController, the piano roll of the
// session's selected track). One controller class holds, for both:
//  - the view state: time scale (seconds per device pixel, clamped to [0.00001, 10000]), time
//    offset (seconds at the left edge, negative while overscrolled), lane scale and lane
//    offset (device pixels);
//  - the band of rulers (time, sample frames, bars:beats) and the lanes under it, each segment
//    drawn by a cached drawer that follows the session's tempo, quantization and time
//    signature every frame;
//  - the registry of gesture instruments, each drawing its overlay between lanes and rulers;
//  - the fling, bounce and autoscroll animation and the transport it follows;
//  - the selection slots (a time range, a segment).
// The two editors differ by a KRTimelineGeometry (which lanes, their height, the rulers'
// height, a margin above the rulers) and by the drawers and instruments they make; the wave
// view adds its channel strip, lane titles, selection band, playhead and edit commands
// through the hooks below.
//
// Geometry is in device pixels of the OpenGL view, origin top left, y down: x of a time t is
// (t - timeOffset) / timeScale; lane i has its top at lanesTop() + i x laneHeight() -
// trackOffset. Main thread only.

#include "KRAcceleratingObject.h"
#include "KRColor.h"
#include "KROpenGLViewRenderer.h"
#include "KRSoundSession.h"
#include "NotificationCenter.h"
#include "VNTimeRange.h"
#include "VNViewController.h"

#include <QPointF>
#include <QPointer>
#include <QRectF>

#include <cstdint>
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
class KRMusicSegment;
class KRMusicSegmentDrawer;
class KROpenGLView;
class KRSoundTrack;
class KRTimeRuler;
class KRTimelineInstrument;
class KRTrackSegment;
class KRWaveViewOpenGLCell;
class VNDisplayLink;
class VNOpenGLFont;

// What an editor reads of the transport and how it moves the playhead.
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

// What sets one timeline editor apart, and its sizes in device pixels. Each editor owns
// its own; its instruments read it through the editor's geometry().
struct KRTimelineGeometry {
    enum class Lanes {
        EveryTrack, // the session's tracks, top to bottom
        SelectedTrack, // the session's selected track alone
    };
    Lanes lanes = Lanes::EveryTrack;
    double rulerPoints = 48; // the whole band of rulers
    double lanePoints = 96; // a lane at lane scale 1
    double marginPixels = 0; // unscaled: empty above the rulers
    double initialTrackScale = 1;
    // Each drawn segment keeps the visible part of its frame (KRTrackSegment::rect), which the
    // editor's hit tests read.
    bool storesSegmentFrames = false;

    // Set from the view's scale factor s (setScaleFactor); s is 1 until the view tells.
    double rulerHeight = rulerPoints; // rulerPoints x s
    double laneHeight = lanePoints; // lanePoints x s
    double topMargin = marginPixels; // marginPixels
    double deceleration = 3000; // 3000 x s, device pixels per second squared
    double bounceDuration = 0.2; // 0.2 x s, seconds
    double overscroll = 50; // 50 x s, the farthest a fling passes a limit

    void setScaleFactor(double s)
    {
        rulerHeight = rulerPoints * s;
        laneHeight = lanePoints * s;
        topMargin = marginPixels;
        deceleration = 3000 * s;
        bounceDuration = 0.2 * s;
        overscroll = 50 * s;
    }
};

class KRTimelineEditorController : public VNViewController, public KROpenGLViewRenderer {
    Q_OBJECT
public:
    // The empty selection's location: NSNotFound as a double.
    static constexpr double kEmptySelectionLocation = 9223372036854775808.0;
    static constexpr VNTimeRange emptySelection() { return { kEmptySelectionLocation, 0 }; }
    static bool isEmptySelection(const VNTimeRange& range) { return range.location == kEmptySelectionLocation; }

    ~KRTimelineEditorController() override;

    KRModel& model() const { return m_model; }
    void setTransport(KRWaveViewTransport transport) { m_transport = std::move(transport); }
    const KRWaveViewTransport& transport() const { return m_transport; }
    const KRTimelineGeometry& geometry() const { return m_geometry; }

    KROpenGLView* glView() const { return m_glView; }
    KROpenGLView* waveView() const { return m_glView; }
    // The drawing surface takes the editor's keys (arrows, Delete, the edit commands).
    QWidget* keyboardTarget() override;

    // View state ------------------------------------------------------------------
    // The bounds of the time scale, and the lowest lane height a zoom of the lanes gives.
    static constexpr double kMinimumTimeScale = 0.00001;
    static constexpr double kMaximumTimeScale = 10000;
    static constexpr double kMinimumTrackScale = 0.3;
    double timeScale() const { return m_timeScale; }
    // Clamped to [kMinimumTimeScale, kMaximumTimeScale].
    void setTimeScale(double timeScale);
    double timeOffset() const { return m_timeOffset; }
    void setTimeOffset(double timeOffset);
    double trackScale() const { return m_trackScale; }
    void setTrackScale(double trackScale);
    double trackOffset() const { return m_trackOffset; }
    void setTrackOffset(double trackOffset);
    // A lane's height at the lane scale, device pixels.
    double laneHeight() const;
    // Where the first lane's top lies unscrolled: below the margin and the rulers.
    double lanesTop() const;
    // The tracks drawn as lanes, top to bottom, into storage the caller keeps.
    void laneTracks(std::vector<std::shared_ptr<KRSoundTrack>>& out) const;
    // Lane i's rectangle in a view `width` device pixels wide (one pixel short of the next
    // lane); while the view is scrolled left of time 0 it starts where time 0 is.
    QRectF laneRect(long index, double width) const;
    // The visible part of a segment of `range` in that lane; none when it is out of view.
    std::optional<QRectF> segmentFrame(VNTimeRange range, const QRectF& lane) const;

    double currentPosition() const;
    // Moves the transport and puts the playhead at rest there. A jump keeps the playhead in
    // view: a running autoscroll starts over from the new position, and a playhead out of
    // sight is brought into view (revealTime).
    void setCurrentPosition(double seconds);
    // Scrolls a time out of sight 30 % into the view (never before time 0); a time in view
    // leaves the view where it is.
    void revealTime(double seconds);
    // Scrolls the lanes so that lane `index` is wholly in view.
    void revealLane(long index);

    VNTimeRange selectedRange() const { return m_selectedRange; }
    void setSelectedRange(VNTimeRange range);
    // Clears the time selection and the selected segment.
    void resetSelection();
    std::shared_ptr<KRTrackSegment> selectedSegment() const { return m_selectedSegment.lock(); }
    virtual void setSelectedSegment(const std::shared_ptr<KRTrackSegment>& segment);

    virtual void redrawView();

    // Instruments: see each editor's typed addInstrument and instrumentForName.
    void removeInstrumentNamed(const std::string& name);

    // Drops every segment drawer (and its waveform cache); the next frame makes new ones.
    void invalidateCache();
    std::size_t segmentDrawerCount() const { return m_segmentDrawers.size(); }

    // Animation ---------------------------------------------------------------------
    void startAnimation();
    void stopAnimation();
    bool animating() const { return m_displayLink != nullptr; }
    bool autoScrolling() const { return animating() && m_cursorAccelerator.velocity != 0; }
    // A fling with a drag's final velocity (device pixels per second), or (0, 0) to spring
    // back inside the limits.
    void startRelaxationAnimationWithVelocity(QPointF velocity);
    // One animation frame.
    void updateViewAnimation();
    // One autoscroll step ("Model.outputStatisticsDidChange"); the selection stays.
    void outputStatisticsDidChange();
    void modelStateDidChange();
    // The playhead's time now.
    double playheadTime() const;
    const KRAcceleratingObject& timeAccelerator() const { return m_timeAccelerator; }
    const KRAcceleratingObject& trackAccelerator() const { return m_trackAccelerator; }
    const KRAcceleratingObject& cursorAccelerator() const { return m_cursorAccelerator; }

    // Appearance: the editor draws and follows the transport's state while it is shown.
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // Rendering ---------------------------------------------------------------------
    void openGLViewDidChangeScaleFactor(KROpenGLView* view, double factor) override;
    void openGLViewRenderContent(KROpenGLView* view, const QRectF& rect) override;
    void drawTrack(const std::shared_ptr<KRSoundTrack>& track, const QRectF& rect, KROpenGLView* view);
    void drawSegment(const std::shared_ptr<KRTrackSegment>& segment, const KRSoundTrack& track, const QRectF& rect,
        KROpenGLView* view, bool liveRecording);
    // A segment whose file is missing or unreadable: an empty frame crossed out.
    void drawUnavailableSegment(const QRectF& rect);
    void drawSegmentContents(const std::shared_ptr<KRTrackSegment>& segment, const KRSoundTrack& track,
        const QRectF& rect, KROpenGLView* view);

    KRTimeRuler& timeRuler() const { return *m_timeRuler; }
    KRFrameRuler& frameRuler() const { return *m_frameRuler; }
    KRBeatRuler& beatRuler() const { return *m_beatRuler; }

protected:
    KRTimelineEditorController(KRModel& model, const KRTimelineGeometry& geometry,
        std::unique_ptr<KRTimeRuler> timeRuler, std::unique_ptr<KRBeatRuler> beatRuler, QObject* parent);

    // The root view, filled with the background every frame is cleared with, holding the
    // OpenGL view; the editor's loadView returns it.
    QWidget* makeRootView(const QString& name, QSize size, const QString& viewName, const QString& accessibleName);
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Puts the OpenGL view where it belongs in the root view (all of it by default).
    virtual void layoutGLView();

    // Hooks of the editors ----------------------------------------------------------
    // Registers the editor's instruments (viewDidLoad).
    virtual void registerInstruments() = 0;
    // The piano roll of a music segment, made with the session's values of the moment (an
    // audio segment gets the waveform drawer in both editors).
    virtual std::shared_ptr<KRMusicSegmentDrawer> makeMusicDrawer(const std::shared_ptr<KRMusicSegment>& segment,
        double tempo, uint32_t quantization, KRTimeSignature signature) const = 0;
    // Whether the track's lane is drawn as the selected one (a darker grey).
    virtual bool laneSelected(const KRSoundTrack&) const { return false; }
    // After a lane is drawn (its title), before the overlays (a selection band), after the
    // rulers (a playhead); each inside the frame's batch. Lanes (with their decoration) that
    // would be drawn from what the last ones were drawn from are not drawn again: a lane's
    // decoration shows nothing but its track's title, its index, laneSelected, its track's mute
    // and the font.
    virtual void drawLaneDecoration(long, const KRSoundTrack&, const QRectF&, KROpenGLView*) { }
    virtual void drawBeforeOverlays(KROpenGLView*) { }
    virtual void drawAboveRulers(KROpenGLView*) { }

    bool addInstrumentNamed(std::unique_ptr<KRTimelineInstrument> instrument, const std::string& name);
    KRTimelineInstrument* instrumentNamed(const std::string& name) const;
    void storeSelectedSegment(const std::shared_ptr<KRTrackSegment>& segment) { m_selectedSegment = segment; }
    // Observed until the controller goes away.
    void observe(const std::string& name, std::function<void()> action);
    const std::shared_ptr<VNOpenGLFont>& font() const { return m_font; }
    // segmentFrame of the segment in the lane, kept as the segment's rect (empty out of view)
    // where the geometry stores segment frames: the one layout frames and hit tests share.
    std::optional<QRectF> placeSegment(KRTrackSegment& segment, const QRectF& lane) const;
    int backingWidth() const;
    int backingHeight() const;
    // Stops everything that could call back into the editor and drops its instruments and
    // drawers. The editors call it first thing in their destructors, while their instruments
    // may still reach them whole; calling it again does nothing.
    void tearDown();

private:
    // Null for a segment the editor does not draw.
    std::shared_ptr<KRWaveViewOpenGLCell> makeDrawer(
        const std::shared_ptr<KRTrackSegment>& segment, const KRSoundTrack& track) const;
    double animationTime() const;
    void observeStateChanges();
    // The content's and the view's heights for the lane axis of a fling.
    double contentHeight() const;
    double visibleHeight() const;

    KRModel& m_model;
    NotificationCenter& m_center;
    KRWaveViewTransport m_transport;
    KRTimelineGeometry m_geometry;

    QPointer<KROpenGLView> m_glView;
    std::shared_ptr<VNOpenGLFont> m_font;
    std::unique_ptr<KRTimeRuler> m_timeRuler;
    std::unique_ptr<KRFrameRuler> m_frameRuler;
    std::unique_ptr<KRBeatRuler> m_beatRuler;

    struct CachedDrawer {
        std::weak_ptr<KRTrackSegment> segment;
        std::shared_ptr<KRWaveViewOpenGLCell> drawer;
    };
    std::unordered_map<const KRTrackSegment*, CachedDrawer> m_segmentDrawers;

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

    std::weak_ptr<KRTrackSegment> m_selectedSegment;
    VNTimeRange m_selectedRange = emptySelection();
    std::map<std::string, std::unique_ptr<KRTimelineInstrument>> m_instruments;

    std::vector<NotificationCenter::Token> m_observers;
    NotificationCenter::Token m_stateObserver;
    bool m_tornDown = false;
    std::vector<std::shared_ptr<KRSoundTrack>> m_frameTracks; // the lanes of the frame being drawn
    // Changes of m_segmentDrawers: a drawer found for a segment is the one found last time
    // while this is unchanged.
    std::uint64_t m_drawerChanges = 0;

    // What the lanes of the last frame that drew them were drawn from: a frame whose lanes
    // would be drawn from the same takes them from the view's picture of them without drawing
    // them. Tracks are told apart by identity (their owners), not by address; what a lane's
    // segments show is counted by its track and by the segment drawers.
    struct LaneRecord {
        struct Lane {
            const KRSoundTrack* track = nullptr;
            std::weak_ptr<KRSoundTrack> owner;
            bool selected = false;
            bool muted = false;
            std::optional<KRColor> color;
            std::string title;
            std::uint64_t segments = 0;
            std::uint64_t automation = 0;
        };
        bool recording = false;
        bool valid = false;
        // Whether what was drawn, moved sideways, is what would be drawn at the new time offset
        // but for the columns at the view's edges and the decorations' band.
        bool movable = false;
        // How far right the lanes' decorations reach (negative without any).
        double decorationRight = -1;
        double width = 0, height = 0, timeOffset = 0, timeScale = 0, trackOffset = 0, laneHeight = 0, lanesTop = 0;
        long first = 0;
        std::weak_ptr<VNOpenGLFont> font;
        std::uint64_t drawerChanges = 0;
        std::uint64_t drawingChanges = 0;
        // Kept across frames and overwritten in place, so a warm frame allocates nothing.
        std::vector<Lane> lanes;
        std::size_t laneCount = 0;
    };
    LaneRecord m_laneRecord;
    void beginLaneRecord(double width, double height, long first);
    void endLaneRecord();
    // Whether the lanes would now be drawn from exactly what the record holds (but for the time
    // offset, with anyTimeOffset).
    bool lanesAsRecorded(const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, double width, double height,
        long first, bool anyTimeOffset) const;
    // The whole device pixels the lanes moved left since the record (right when negative),
    // when nothing else changed; none otherwise.
    std::optional<int> lanesMovedBy(
        const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, double width, double height, long first) const;
    void drawLanes(const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, double width, double height, long first,
        KROpenGLView* view);
    // The lanes from the record's picture moved by dx, drawn where that leaves them wrong.
    void drawMovedLanes(const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, double width, double height,
        long first, int dx, KROpenGLView* view);
    // Whether the view scrolls along with the playing playhead.
    bool followingPlayhead() const;
    // Places the segments of the lanes in view as a frame drawing them would.
    void placeLaneSegments(
        const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, double width, double height, long first) const;
};
