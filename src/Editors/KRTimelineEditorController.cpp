#include "KRTimelineEditorController.h"

#include "KRAudioSegment.h"
#include "KRAudioSegmentDrawer.h"
#include "KRAutomationDrawer.h"
#include "KRBeatRuler.h"
#include "KRFrameRuler.h"
#include "KRGLDrawing.h"
#include "KRGLFunctions.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRMusicSegmentDrawer.h"
#include "KROpenGLView.h"
#include "KRRulerBand.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTimeRuler.h"
#include "KRTimelineInstrument.h"
#include "KRWaveViewAccessibility.h"
#include "MainRunLoop.h"
#include "VNDisplayLink.h"
#include "VNOpenGLFont.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

const KRColor kLaneRGB { 0.333, 0.333, 0.333, 1 };
const KRColor kSelectedLaneRGB { 0.3, 0.3, 0.3, 1 };
// The root view's background: every frame is cleared with it.
const QColor kBackgroundColor(38, 38, 38);
// Where a time brought into view (the playhead, a segment's start) stands, as a share of the
// view's width.
constexpr double kRevealedShare = 0.3;

KRGLColor glColor(const KRColor& c)
{
    return KRGLColor::rgba(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}

// A track without a colour is drawn in a neutral light grey.
KRColor trackColor(const KRSoundTrack& track) { return track.color().value_or(KRColor { 0.7, 0.7, 0.7, 1 }); }

} // namespace

KRWaveViewTransport KRWaveViewTransport::model(KRModel& model)
{
    KRWaveViewTransport t;
    t.currentPosition = [&model] { return model.currentPosition(); };
    t.setCurrentPosition = [&model](double seconds) { model.setCurrentPosition(seconds); };
    t.playing = [&model] { return model.playing(); };
    t.willRecord = [&model] { return model.willRecord(); };
    t.liveRecordingSegments
        = [&model](const KRSoundTrack& track) { return model.liveRecordingSegmentsForTrack(track); };
    return t;
}

KRTimelineEditorController::KRTimelineEditorController(KRModel& model, const KRTimelineGeometry& geometry,
    std::unique_ptr<KRTimeRuler> timeRuler, std::unique_ptr<KRBeatRuler> beatRuler, QObject* parent)
    : VNViewController(parent)
    , m_model(model)
    , m_center(model.notificationCenter())
    , m_transport(KRWaveViewTransport::model(model))
    , m_geometry(geometry)
    , m_timeRuler(std::move(timeRuler))
    , m_frameRuler(std::make_unique<KRFrameRuler>())
    , m_beatRuler(std::move(beatRuler))
{
    if (const auto& session = m_model.currentSession()) {
        m_frameRuler->setSampleRate(session->sampleRate());
        m_beatRuler->setTempo(session->tempo());
    }
    observe(KRSoundTrackDidAppearNotification, [this] { redrawView(); });
    // Notes are drawn by both editors (the roll, the lane's preview), whoever changed them.
    observe(KRMusicSegmentNotesDidChangeNotification, [this] { redrawView(); });
    // A track muted or unmuted looks so on its lane.
    observe(KRSoundTrackParametersDidChangeNotification, [this] { redrawView(); });
    observe(KRModelOutputStatisticsDidChangeNotification, [this] { outputStatisticsDidChange(); });
    observeStateChanges();
    setTimeScale(0.01);
    setTrackScale(geometry.initialTrackScale);
    m_lastAutoscrollTimeOffset = -1;
    resetSelection();
}

KRTimelineEditorController::~KRTimelineEditorController() { tearDown(); }

void KRTimelineEditorController::tearDown()
{
    if (m_tornDown)
        return;
    m_tornDown = true;
    if (m_glView)
        m_glView->setGLFocus();
    m_displayLink.reset();
    stopAnimation();
    for (NotificationCenter::Token token : m_observers)
        m_center.removeObserver(token);
    m_observers.clear();
    m_center.removeObserver(m_stateObserver);
    m_stateObserver = {};
    if (const auto& undo = m_model.undo().undoManager())
        undo->removeAllActionsWithTarget(this);
    m_instruments.clear();
    for (auto& [key, cached] : m_segmentDrawers)
        if (auto* audio = dynamic_cast<KRAudioSegmentDrawer*>(cached.drawer.get()))
            audio->cancel();
    m_segmentDrawers.clear();
    ++m_drawerChanges;
    if (m_glView)
        m_glView->setRenderer(nullptr);
}

void KRTimelineEditorController::observe(const std::string& name, std::function<void()> action)
{
    m_observers.push_back(
        m_center.addObserver(name, nullptr, [action = std::move(action)](const Notification&) { action(); }));
}

void KRTimelineEditorController::observeStateChanges()
{
    if (m_stateObserver)
        return;
    m_stateObserver = m_center.addObserver(
        KRModelStateDidChangeNotification, nullptr, [this](const Notification&) { modelStateDidChange(); });
}

QWidget* KRTimelineEditorController::makeRootView(
    const QString& name, QSize size, const QString& viewName, const QString& accessibleName)
{
    auto* root = new QWidget;
    root->setObjectName(name);
    root->setAutoFillBackground(true);
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, kBackgroundColor);
    root->setPalette(palette);
    root->resize(size);
    // Before the drawing surface exists: Qt keeps the first interface made for a widget.
    KRWaveViewAccessibility::install();
    m_glView = new KROpenGLView(root);
    m_glView->setObjectName(viewName);
    m_glView->setAccessibleName(accessibleName);
    // Clicked or tabbed to, it takes the editor's keys.
    m_glView->setFocusPolicy(Qt::StrongFocus);
    root->installEventFilter(this);
    return root;
}

QWidget* KRTimelineEditorController::keyboardTarget() { return isViewLoaded() ? m_glView.data() : nullptr; }

void KRTimelineEditorController::viewDidLoad()
{
    m_glView->setGLFocus();
    m_font = VNOpenGLFont::fontWithName("Helvetica", 12);
    m_glView->setRenderer(this);
    layoutGLView();
    setTimeOffset(std::max(0.0, currentPosition() - 0.3 * m_glView->width() * m_timeScale));
    // A timeline made while the transport stands elsewhere (back from the mixer) draws its
    // playhead there, not at the start until the position next moves.
    m_cursorAccelerator.restAt(currentPosition());
    registerInstruments();
    observe(kKRResetSelectionNotification, [this] { resetSelection(); });
}

void KRTimelineEditorController::viewDidAppear(bool)
{
    if (m_glView)
        m_glView->setRenderer(this);
    // An editor hidden behind a screen and shown again follows the transport again.
    observeStateChanges();
    redrawView();
}

void KRTimelineEditorController::viewWillDisappear(bool)
{
    stopAnimation();
    if (m_glView)
        m_glView->setRenderer(nullptr);
    m_center.removeObserver(m_stateObserver);
    m_stateObserver = {};
}

bool KRTimelineEditorController::eventFilter(QObject* watched, QEvent* event)
{
    // Asked while the view loads too: the root is the GL view's parent, never view() then.
    if (event->type() == QEvent::Resize && m_glView && watched == m_glView->parentWidget())
        layoutGLView();
    return VNViewController::eventFilter(watched, event);
}

void KRTimelineEditorController::layoutGLView()
{
    if (m_glView && m_glView->parentWidget())
        m_glView->setGeometry(m_glView->parentWidget()->rect());
}

int KRTimelineEditorController::backingWidth() const { return m_glView ? m_glView->backingWidth() : 0; }
int KRTimelineEditorController::backingHeight() const { return m_glView ? m_glView->backingHeight() : 0; }

// View state ----------------------------------------------------------------------

void KRTimelineEditorController::setTimeScale(double timeScale)
{
    m_timeScale = std::clamp(timeScale, kMinimumTimeScale, kMaximumTimeScale);
    m_timeRuler->setZoom(m_timeScale);
    m_frameRuler->setZoom(m_timeScale);
    m_beatRuler->setZoom(m_timeScale);
    redrawView();
}

void KRTimelineEditorController::setTimeOffset(double timeOffset)
{
    m_timeOffset = timeOffset;
    m_timeRuler->setOffset(timeOffset);
    m_frameRuler->setOffset(timeOffset);
    m_beatRuler->setOffset(timeOffset);
    redrawView();
}

void KRTimelineEditorController::setTrackScale(double trackScale)
{
    m_trackScale = trackScale;
    redrawView();
}

void KRTimelineEditorController::setTrackOffset(double trackOffset)
{
    m_trackOffset = trackOffset;
    redrawView();
}

double KRTimelineEditorController::laneHeight() const { return m_geometry.laneHeight * m_trackScale; }

double KRTimelineEditorController::lanesTop() const { return m_geometry.rulerHeight + m_geometry.topMargin; }

void KRTimelineEditorController::laneTracks(std::vector<std::shared_ptr<KRSoundTrack>>& out) const
{
    out.clear();
    const auto& session = m_model.currentSession();
    if (!session)
        return;
    if (m_geometry.lanes == KRTimelineGeometry::Lanes::SelectedTrack) {
        if (auto track = session->selectedTrack())
            out.push_back(std::move(track));
        return;
    }
    out.assign(session->tracks().begin(), session->tracks().end());
    // The pre-roll's temporary track is the last one and has no lane.
    if (m_transport.willRecord && m_transport.willRecord() && !out.empty())
        out.pop_back();
}

QRectF KRTimelineEditorController::laneRect(long index, double width) const
{
    const double laneH = laneHeight();
    QRectF lane(0, lanesTop() - m_trackOffset + double(index) * laneH, width, laneH - 1);
    if (m_timeOffset < 0) {
        const double shift = -m_timeOffset / m_timeScale;
        lane.setX(shift);
        lane.setWidth(width - shift);
    }
    return lane;
}

std::optional<QRectF> KRTimelineEditorController::segmentFrame(VNTimeRange r, const QRectF& lane) const
{
    const double c = std::max(m_timeOffset, 0.0);
    const double e = c + lane.width() * m_timeScale;
    if (!(r.end() > c && r.location <= e))
        return std::nullopt;
    double x = (r.location - c) / m_timeScale;
    double w = r.duration / m_timeScale;
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (x + w > lane.width())
        w = lane.width() - x;
    return QRectF(x + lane.x(), lane.y(), w, lane.height());
}

std::optional<QRectF> KRTimelineEditorController::placeSegment(KRTrackSegment& segment, const QRectF& lane) const
{
    const auto frame = segmentFrame(segment.range(), lane);
    if (m_geometry.storesSegmentFrames)
        segment.setRect(
            frame ? KRSegmentRect { frame->x(), frame->y(), frame->width(), frame->height() } : KRSegmentRect {});
    return frame;
}

double KRTimelineEditorController::currentPosition() const
{
    return m_transport.currentPosition ? m_transport.currentPosition() : 0;
}

void KRTimelineEditorController::setCurrentPosition(double seconds)
{
    if (m_transport.setCurrentPosition)
        m_transport.setCurrentPosition(seconds);
    // Home, a bar, a seek, a stop: the view's scroll along the old position is over, and
    // the next steps follow the new one.
    if (autoScrolling()) {
        stopAnimation();
        m_lastAutoscrollTimeOffset = -1;
    }
    revealTime(seconds);
    m_cursorAccelerator.initialPosition = seconds;
    redrawView();
}

void KRTimelineEditorController::revealTime(double seconds)
{
    const double W = backingWidth();
    const double x = (seconds - m_timeOffset) / m_timeScale;
    if (!(W > 0) || (x >= 0 && x < W))
        return;
    // A fling would carry the view away again.
    if (animating())
        stopAnimation();
    setTimeOffset(std::max(0.0, seconds - kRevealedShare * W * m_timeScale));
}

void KRTimelineEditorController::revealLane(long index)
{
    const double top = lanesTop() + double(index) * laneHeight() - m_trackOffset;
    const double bottom = top + laneHeight();
    if (top < lanesTop())
        setTrackOffset(m_trackOffset - (lanesTop() - top));
    else if (bottom > backingHeight())
        setTrackOffset(m_trackOffset + std::min(bottom - backingHeight(), top - lanesTop()));
}

void KRTimelineEditorController::setSelectedRange(VNTimeRange range)
{
    m_selectedRange = range;
    redrawView();
}

void KRTimelineEditorController::resetSelection()
{
    m_selectedRange = emptySelection();
    setSelectedSegment(nullptr);
    redrawView();
}

void KRTimelineEditorController::setSelectedSegment(const std::shared_ptr<KRTrackSegment>& segment)
{
    m_selectedSegment = segment;
}

void KRTimelineEditorController::redrawView()
{
    if (m_glView)
        m_glView->setNeedsDisplay();
}

// Instruments ------------------------------------------------------------------------

bool KRTimelineEditorController::addInstrumentNamed(
    std::unique_ptr<KRTimelineInstrument> instrument, const std::string& name)
{
    if (name.empty() || !instrument || m_instruments.count(name))
        return false;
    m_instruments.emplace(name, std::move(instrument));
    redrawView();
    return true;
}

void KRTimelineEditorController::removeInstrumentNamed(const std::string& name)
{
    if (m_instruments.erase(name))
        redrawView();
}

KRTimelineInstrument* KRTimelineEditorController::instrumentNamed(const std::string& name) const
{
    const auto it = m_instruments.find(name);
    return it == m_instruments.end() ? nullptr : it->second.get();
}

// Drawer cache ------------------------------------------------------------------------

void KRTimelineEditorController::invalidateCache()
{
    for (auto& [key, cached] : m_segmentDrawers)
        if (auto* audio = dynamic_cast<KRAudioSegmentDrawer*>(cached.drawer.get()))
            audio->invalidateCache();
    m_segmentDrawers.clear();
    ++m_drawerChanges;
}

std::shared_ptr<KRWaveViewOpenGLCell> KRTimelineEditorController::makeDrawer(
    const std::shared_ptr<KRTrackSegment>& segment, const KRSoundTrack& track) const
{
    if (auto audio = std::dynamic_pointer_cast<KRAudioSegment>(segment))
        return KRAudioSegmentDrawer::create(audio, *track.format());
    if (auto music = std::dynamic_pointer_cast<KRMusicSegment>(segment)) {
        const auto& session = m_model.currentSession();
        return makeMusicDrawer(music, session ? session->tempo() : 120, session ? session->quantization() : 0,
            session ? session->timeSignature() : KRTimeSignature { 4, 4 });
    }
    return nullptr;
}

// Rendering -----------------------------------------------------------------------------

void KRTimelineEditorController::openGLViewDidChangeScaleFactor(KROpenGLView* view, double s)
{
    m_geometry.setScaleFactor(s);
    if (view)
        view->setGLFocus();
    m_font = VNOpenGLFont::fontWithName("Helvetica", std::ceil(12 * s * 5 / 6));
}

void KRTimelineEditorController::openGLViewRenderContent(KROpenGLView* view, const QRectF&)
{
    KRGLFunctions& gl = krgl();
    // The beat ruler follows the tempo and the time signature.
    const KRRulerBand band { *m_timeRuler, *m_frameRuler, *m_beatRuler };
    band.followSession(m_model.currentSession().get());

    view->beginDraw();
    // Cleared only where the lanes are drawn rather than taken from their picture, which covers
    // the whole frame.
    const KRGLColor background = KRGLColor::fromQColor(this->view()->palette().color(QPalette::Window));
    KRGLSetClearColor(background);
    // The frame's fills and lines reach OpenGL in a few large draws (text splits them).
    KRGLBeginBatch();

    // The desktop shows all three rulers.
    const double W = view->backingWidth();
    const double H = view->backingHeight();
    gl.Enable(GL_BLEND);
    gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    // Lanes, from the first one in view down to the view's bottom. They change far less often
    // than the playhead and the overlays over them: a frame that draws them as the last one did
    // draws them from the view's picture of them.
    // Kept across frames, so a warm frame allocates nothing for it.
    std::vector<std::shared_ptr<KRSoundTrack>>& tracks = m_frameTracks;
    laneTracks(tracks);
    const double laneH = laneHeight();
    const long first = m_trackOffset > 0 && laneH > 0 ? long(m_trackOffset / laneH) : 0;
    // Piano rolls follow the session's musical settings as they change, so a note is drawn
    // where it plays and where a tap finds it; a roll whose notes, selection or settings
    // changed since it was drawn says so here.
    const KRSoundSession* session = m_model.currentSession().get();
    for (auto& [key, cached] : m_segmentDrawers)
        cached.drawer->noticeChanges(session);
    // Lanes made of what the last ones were made of are not made again; lanes that only moved
    // sideways by whole pixels are moved, and drawn only where they came into view.
    KRGLLayer& layer = view->contentLayer();
    const int w = int(W), h = int(H);
    if (lanesAsRecorded(tracks, W, H, first, false) && KRGLDrawLayerPicture(layer, w, h)) {
        // The segments' frames are as that picture drew them, whoever placed them since.
        if (m_geometry.storesSegmentFrames)
            placeLaneSegments(tracks, W, H, first);
    } else if (const std::optional<int> dx = lanesMovedBy(tracks, W, H, first);
               dx && KRGLDrawLayerPictureMoved(layer, w, h, *dx)) {
        drawMovedLanes(tracks, W, H, first, *dx, view);
    } else {
        KRGLClearWithColor(background);
        KRGLBeginLayer(layer, w, h);
        beginLaneRecord(W, H, first);
        drawLanes(tracks, W, H, first, view);
        endLaneRecord();
        KRGLEndLayer(layer);
        // Following the playhead, the next frame's lanes are these moved: kept as drawn.
        if (followingPlayhead() && m_laneRecord.valid && m_laneRecord.movable && !layer.drawnFromPicture()) {
            KRGLFlushBatch();
            KRGLKeepLayerPicture(layer, w, h);
        }
    }

    drawBeforeOverlays(view);
    for (const auto& [name, instrument] : m_instruments)
        instrument->openGLViewRenderContent(view);

    // Rulers over everything so far.
    band.draw(m_geometry.topMargin, m_geometry.rulerHeight, W, m_font, view);
    drawAboveRulers(view);

    KRGLEndBatch();
    view->endDraw();
    // Screen readers learn of segments that came, went or moved with the frame that shows it.
    KRWaveViewAccessibility::synchronize(view);
}

void KRTimelineEditorController::drawLanes(const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, double width,
    double height, long first, KROpenGLView* view)
{
    KRGLFunctions& gl = krgl();
    LaneRecord& record = m_laneRecord;
    for (long i = first; i < long(tracks.size()); ++i) {
        const QRectF lane = laneRect(i, width);
        if (!(lane.y() < height))
            break;
        gl.Disable(GL_TEXTURE_2D);
        drawTrack(tracks[std::size_t(i)], lane, view);
        const std::size_t before = KRGLBatchedVertexCount();
        const std::uint64_t flushes = KRGLBatchFlushCount();
        drawLaneDecoration(i, *tracks[std::size_t(i)], lane, view);
        if (record.recording)
            record.decorationRight = std::max(
                record.decorationRight, KRGLBatchFlushCount() == flushes ? KRGLBatchRightSince(before) : width);
    }
}

void KRTimelineEditorController::drawMovedLanes(const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, double width,
    double height, long first, int dx, KROpenGLView* view)
{
    // Drawn again: the columns that came into view, the decorations' band at the left (titles
    // stay where they are while the lanes move under them), and a few columns beside where the
    // view's edges were, where segments cut by an edge have their edge lines.
    constexpr int kEdge = 4;
    const int w = int(width);
    const int band = int(std::ceil(std::max(m_laneRecord.decorationRight, 0.0)));
    const int left = std::min(w, band + std::max(0, -dx) + kEdge);
    const int right = dx > 0 ? std::max(left, w - dx - kEdge) : w;
    KRGLFunctions& gl = krgl();
    gl.Enable(GL_SCISSOR_TEST);
    beginLaneRecord(width, height, first);
    for (const auto& [x0, x1] : { std::pair { 0, left }, std::pair { right, w } }) {
        if (x1 <= x0)
            continue;
        gl.Scissor(x0, 0, x1 - x0, int(height));
        KRGLClearWithColor(KRGLColor::fromQColor(this->view()->palette().color(QPalette::Window)));
        drawLanes(tracks, width, height, first, view);
        KRGLFlushBatch();
        if (m_laneRecord.recording)
            endLaneRecord();
    }
    if (m_laneRecord.recording)
        endLaneRecord();
    gl.Disable(GL_SCISSOR_TEST);
    KRGLKeepLayerPicture(view->contentLayer(), w, int(height));
}

bool KRTimelineEditorController::followingPlayhead() const
{
    return animating() && m_timeAccelerator.velocity != 0 && m_timeAccelerator.acceleration == 0
        && m_cursorAccelerator.velocity != 0;
}

void KRTimelineEditorController::beginLaneRecord(double width, double height, long first)
{
    LaneRecord& r = m_laneRecord;
    r.recording = true;
    r.valid = true;
    r.width = width;
    r.height = height;
    r.timeOffset = m_timeOffset;
    r.timeScale = m_timeScale;
    r.trackOffset = m_trackOffset;
    r.laneHeight = laneHeight();
    r.lanesTop = lanesTop();
    r.first = first;
    r.font = m_font;
    // As they are before drawing: what drawing changes (drawers made, waveforms fetched) makes
    // the next frame draw again.
    r.drawerChanges = m_drawerChanges;
    r.drawingChanges = KRWaveViewOpenGLCell::drawingChangeCount();
    r.laneCount = 0;
    r.movable = true;
    r.decorationRight = -1;
}

void KRTimelineEditorController::endLaneRecord()
{
    LaneRecord& r = m_laneRecord;
    r.recording = false;
    // Shrinking keeps the storage: no track recorded past the count is kept waiting.
    r.lanes.resize(r.laneCount);
}

std::optional<int> KRTimelineEditorController::lanesMovedBy(
    const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, double width, double height, long first) const
{
    const LaneRecord& r = m_laneRecord;
    // Lanes start at time 0: a view scrolled before it has them start elsewhere.
    if (!r.valid || !r.movable || r.timeOffset == m_timeOffset || r.timeOffset < 0 || m_timeOffset < 0
        || !(m_timeScale > 0))
        return std::nullopt;
    const double shift = (m_timeOffset - r.timeOffset) / m_timeScale;
    const double dx = std::round(shift);
    // Moved by more than half the view, most of it is drawn anew anyway.
    if (std::fabs(shift - dx) > 1e-6 || dx == 0 || std::fabs(dx) > width / 2
        || !lanesAsRecorded(tracks, width, height, first, true))
        return std::nullopt;
    return int(dx);
}

bool KRTimelineEditorController::lanesAsRecorded(const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, double width,
    double height, long first, bool anyTimeOffset) const
{
    const LaneRecord& r = m_laneRecord;
    if (!r.valid || r.width != width || r.height != height || (r.timeOffset != m_timeOffset && !anyTimeOffset)
        || r.timeScale != m_timeScale || r.trackOffset != m_trackOffset || r.laneHeight != laneHeight()
        || r.lanesTop != lanesTop() || r.first != first || r.font.owner_before(m_font) || m_font.owner_before(r.font)
        || r.drawerChanges != m_drawerChanges || r.drawingChanges != KRWaveViewOpenGLCell::drawingChangeCount())
        return false;
    std::size_t lanes = 0;
    for (long i = first; i < long(tracks.size()); ++i) {
        if (!(laneRect(i, width).y() < height))
            break;
        if (lanes == r.laneCount)
            return false;
        const LaneRecord::Lane& lane = r.lanes[lanes++];
        const std::shared_ptr<KRSoundTrack>& track = tracks[std::size_t(i)];
        if (lane.track != track.get() || lane.owner.owner_before(track) || track.owner_before(lane.owner)
            || lane.segments != track->segmentChangeCount() || lane.automation != track->automationChangeCount()
            || lane.selected != laneSelected(*track) || lane.muted != track->muted() || lane.color != track->color()
            || lane.title != track->title())
            return false;
        if (m_transport.liveRecordingSegments)
            if (const auto live = m_transport.liveRecordingSegments(*track); live && !live->empty())
                return false;
    }
    return lanes == r.laneCount;
}

void KRTimelineEditorController::placeLaneSegments(
    const std::vector<std::shared_ptr<KRSoundTrack>>& tracks, double width, double height, long first) const
{
    for (long i = first; i < long(tracks.size()); ++i) {
        const QRectF lane = laneRect(i, width);
        if (!(lane.y() < height))
            break;
        for (const auto& segment : tracks[std::size_t(i)]->segments())
            placeSegment(*segment, lane);
    }
}

void KRTimelineEditorController::drawTrack(
    const std::shared_ptr<KRSoundTrack>& track, const QRectF& rect, KROpenGLView* view)
{
    KRGLSetColor(glColor(laneSelected(*track) ? kSelectedLaneRGB : kLaneRGB), 4);
    KRGLFillRect(rect.x(), rect.y(), rect.width(), rect.height());

    LaneRecord& record = m_laneRecord;
    if (record.recording) {
        if (record.laneCount == record.lanes.size())
            record.lanes.emplace_back();
        LaneRecord::Lane& lane = record.lanes[record.laneCount++];
        lane.track = track.get();
        lane.owner = track;
        lane.selected = laneSelected(*track);
        lane.muted = track->muted();
        lane.color = track->color();
        lane.title = track->title();
        lane.segments = track->segmentChangeCount();
        lane.automation = track->automationChangeCount();
    }
    const auto place = [&](const std::shared_ptr<KRTrackSegment>& segment, bool live) {
        if (const auto frame = placeSegment(*segment, rect))
            drawSegment(segment, *track, *frame, view, live);
    };
    // Behind the others: segments kept while their files are missing.
    for (const auto& kept : track->unavailableSegments())
        if (const auto frame = segmentFrame(
                { kept.entry["Range"]["Location"].doubleValue(), kept.entry["Range"]["Duration"].doubleValue() },
                rect)) {
            // Crossed out corner to corner of its visible part: moved, it would be drawn otherwise.
            record.movable = false;
            drawUnavailableSegment(*frame);
        }
    const auto& segments = track->segments();
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
        place(*it, false);
    if (m_transport.liveRecordingSegments)
        if (const auto live = m_transport.liveRecordingSegments(*track)) {
            // A take grows every cycle: its lane is drawn every frame.
            if (!live->empty())
                record.valid = false;
            for (const auto& segment : *live)
                if (segment)
                    place(segment, true);
        }
    KRAutomationDrawer automation;
    automation.setZoom(m_timeScale);
    automation.setOffset(m_timeOffset);
    automation.setBus(track.get());
    automation.renderFrame(rect, view);
}

void KRTimelineEditorController::drawSegment(const std::shared_ptr<KRTrackSegment>& segment, const KRSoundTrack& track,
    const QRectF& rect, KROpenGLView* view, bool liveRecording)
{
    const KRColor base = liveRecording ? KRColor { 1, 0, 0, 1 } : trackColor(track);
    KRGLSetColor(glColor(KRColor::colorByMixing(base, laneSelected(track) ? kSelectedLaneRGB : kLaneRGB, 0.25)), 4);
    KRGLFillRect(rect.x(), rect.y(), rect.width(), rect.height());

    // A muted segment, and every segment of a muted track, draws its contents grey.
    KRGLSetColor(segment->muted() || track.muted() ? KRGLColor::grey(0.333f) : glColor(trackColor(track)), 4);
    drawSegmentContents(segment, track, rect, view);

    // Dark double lines at both edges, over the contents: the two parts of a split show
    // where they meet, however loud the audio is there.
    for (const double x : { rect.x(), rect.x() + 1, rect.right() - 1, rect.right() }) {
        KRGLSetColor(KRGLColor::grey(0.08f), 2);
        KRGLDrawLine(x, rect.y(), x, rect.bottom());
    }
}

void KRTimelineEditorController::drawUnavailableSegment(const QRectF& rect)
{
    KRGLSetColor(KRGLColor::grey(0.2f), 4);
    KRGLFillRect(rect.x(), rect.y(), rect.width(), rect.height());
    KRGLSetColor(glColor(KRColor { 0.85, 0.2, 0.2, 1 }), 4);
    KRGLDrawLine(rect.x(), rect.y(), rect.right(), rect.bottom());
    KRGLDrawLine(rect.x(), rect.bottom(), rect.right(), rect.y());
    KRGLDrawLine(rect.x(), rect.y(), rect.right(), rect.y());
    KRGLDrawLine(rect.x(), rect.bottom(), rect.right(), rect.bottom());
    KRGLDrawLine(rect.x(), rect.y(), rect.x(), rect.bottom());
    KRGLDrawLine(rect.right(), rect.y(), rect.right(), rect.bottom());
}

void KRTimelineEditorController::drawSegmentContents(
    const std::shared_ptr<KRTrackSegment>& segment, const KRSoundTrack& track, const QRectF& rect, KROpenGLView* view)
{
    auto it = m_segmentDrawers.find(segment.get());
    // An address reused by a new segment gets a new drawer.
    if (it != m_segmentDrawers.end() && it->second.segment.lock() != segment) {
        m_segmentDrawers.erase(it);
        it = m_segmentDrawers.end();
        ++m_drawerChanges;
    }
    if (it == m_segmentDrawers.end()) {
        auto drawer = makeDrawer(segment, track);
        if (!drawer)
            return;
        it = m_segmentDrawers.emplace(segment.get(), CachedDrawer { segment, std::move(drawer) }).first;
        ++m_drawerChanges;
    }
    KRWaveViewOpenGLCell& drawer = *it->second.drawer;
    // A drawer that cannot tell when it would draw differently is drawn every frame.
    if (m_laneRecord.recording && !drawer.drawingWatched())
        m_laneRecord.valid = false;
    // A drawer made or asked outside a frame follows the session too (see
    // openGLViewRenderContent).
    drawer.noticeChanges(m_model.currentSession().get());
    const double start = segment->range().location;
    drawer.setOffset(start < m_timeOffset ? m_timeOffset - start : 0);
    drawer.setZoom(m_timeScale);
    // The note editor's roll names its rows.
    drawer.setFont(m_font);
    drawer.renderFrame(rect, view);
}

// Animation -------------------------------------------------------------------------------

double KRTimelineEditorController::animationTime() const
{
    return m_animationStartTime ? MainRunLoop::main().now() - *m_animationStartTime : 0;
}

double KRTimelineEditorController::playheadTime() const
{
    KRAcceleratingObject cursor = m_cursorAccelerator;
    return cursor.positionForTimestamp(animationTime());
}

void KRTimelineEditorController::startAnimation()
{
    m_animationStartTime = MainRunLoop::main().now();
    if (!m_displayLink)
        m_displayLink = std::make_unique<VNDisplayLink>([this] { updateViewAnimation(); });
}

void KRTimelineEditorController::stopAnimation()
{
    if (m_displayLink) {
        m_displayLink->invalidate();
        // Possibly called from the link's own frame: let it go once that frame is over.
        m_displayLink.release()->deleteLater();
    }
    m_animationStartTime.reset();
    for (KRAcceleratingObject* o : { &m_timeAccelerator, &m_trackAccelerator, &m_cursorAccelerator }) {
        o->velocity = 0;
        o->acceleration = 0;
        o->initialTimestamp = 0;
    }
    m_cursorAccelerator.initialPosition = currentPosition();
}

double KRTimelineEditorController::contentHeight() const
{
    double lanes = 1;
    if (m_geometry.lanes == KRTimelineGeometry::Lanes::EveryTrack) {
        const auto& session = m_model.currentSession();
        lanes = double(session ? session->tracks().size() : 0);
    }
    return lanes * m_trackScale * m_geometry.laneHeight;
}

double KRTimelineEditorController::visibleHeight() const { return backingHeight() - lanesTop(); }

void KRTimelineEditorController::startRelaxationAnimationWithVelocity(QPointF v)
{
    const double T = m_geometry.bounceDuration;
    const double D = m_geometry.deceleration;
    const double O = m_geometry.overscroll;

    // Time axis: no upper limit; pulled past the start it returns to 0 in T.
    KRAcceleratingObject& time = m_timeAccelerator;
    time.initialPosition = m_timeOffset;
    time.velocity = -v.x() * m_timeScale;
    time.acceleration = -D * m_timeScale;
    time.initialTimestamp = 0;
    if (m_timeOffset < 0) {
        time.velocity = -2 * m_timeOffset / T;
        time.adjustAccelerationToStopAtPosition(0);
    } else if (const double end = time.positionOnFullStop(); end < 0) {
        time.adjustAccelerationToStopAtPosition(std::max(0.25 * end, -O * m_timeScale));
    }

    // Lane axis: between 0 and the content's overhang.
    KRAcceleratingObject& lanes = m_trackAccelerator;
    lanes.initialPosition = m_trackOffset;
    lanes.velocity = -v.y();
    lanes.acceleration = -D;
    lanes.initialTimestamp = 0;
    const double C = contentHeight();
    const double V = visibleHeight();
    if (C <= V || m_trackOffset < 0) {
        lanes.velocity = -2 * m_trackOffset / T;
        lanes.acceleration = -std::fabs(lanes.velocity) / T;
    } else {
        const double M = C - V;
        if (m_trackOffset > M) {
            lanes.velocity = -2 * (m_trackOffset - M) / T;
            lanes.adjustAccelerationToStopAtPosition(M);
        } else if (const double end = lanes.positionOnFullStop(); end > M) {
            lanes.adjustAccelerationToStopAtPosition(M + std::min(O, 0.25 * (end - M)));
        } else if (end < 0) {
            lanes.adjustAccelerationToStopAtPosition(std::max(0.25 * end, -O));
        }
    }

    m_cursorAccelerator.restAt(currentPosition());
    startAnimation();
}

void KRTimelineEditorController::updateViewAnimation()
{
    const double t = animationTime();
    const double T = m_geometry.bounceDuration;
    double timeOffset = m_timeAccelerator.positionForTimestamp(t);
    // Following the playhead, the view moves by whole device pixels from where it set off, so
    // that each frame's lanes are the last one's moved (see openGLViewRenderContent).
    if (followingPlayhead()) {
        const double from = m_timeAccelerator.initialPosition;
        timeOffset = from + std::round((timeOffset - from) / m_timeScale) * m_timeScale;
    }
    setTimeOffset(timeOffset);
    setTrackOffset(m_trackAccelerator.positionForTimestamp(t));

    const auto bounce = [t, T](KRAcceleratingObject& o, double position, double target) {
        o.velocity = -2 * (position - target) / T;
        o.initialPosition = position;
        o.initialTimestamp = t;
        o.adjustAccelerationToStopAtPosition(target);
    };

    bool timeFinished = false;
    if (t >= m_timeAccelerator.timestampOnFullStop()) {
        if (m_timeOffset < -0.0001) {
            bounce(m_timeAccelerator, m_timeOffset, 0);
        } else {
            timeFinished = true;
            if (m_timeOffset < 0.0001 && m_timeOffset != 0)
                setTimeOffset(0);
        }
    }

    bool lanesFinished = false;
    if (t >= m_trackAccelerator.timestampOnFullStop()) {
        const double C = contentHeight();
        const double V = visibleHeight();
        // A bounce ends a rounding error away from its target, and bouncing over that again
        // would never finish: within a ten-thousandth of a pixel the lanes are there.
        const auto settleOrBounce = [&](double target) {
            if (std::fabs(m_trackOffset - target) < 0.0001) {
                setTrackOffset(target);
                lanesFinished = true;
            } else {
                bounce(m_trackAccelerator, m_trackOffset, target);
            }
        };
        if (C <= V)
            settleOrBounce(0);
        else if (m_trackOffset < 0)
            settleOrBounce(0);
        else if (m_trackOffset > C - V)
            settleOrBounce(C - V);
        else
            lanesFinished = true;
    }

    const bool cursorFinished = t >= m_cursorAccelerator.timestampOnFullStop();
    if (timeFinished && lanesFinished && cursorFinished)
        stopAnimation();
    redrawView();
}

void KRTimelineEditorController::outputStatisticsDidChange()
{
    const double position = currentPosition();
    // The transport publishes its position once per I/O buffer, the meters come once per
    // display frame: a repeated position carries no news and would make the rate 0 / 0.
    if (position == m_lastAutoscrollTimeOffset)
        return;
    // The step moves the playhead and the view, nothing the user picked: a segment or a time
    // range selected while playing (a key, a hold, a drag of the playhead) stays selected for
    // the edit commands, as when stopped. Segments that come or go still clear the selection
    // through "resetSelection".
    const double W = backingWidth();
    const double x = (position - m_timeOffset) / m_timeScale;
    const bool still = animating() && m_cursorAccelerator.velocity == 0;
    if (!(x < 0 || m_lastAutoscrollTimeOffset < 0 || x >= W || still)) {
        const double rate
            = float((x - m_lastAutoScrollXCoordinate) * m_timeScale / (position - m_lastAutoscrollTimeOffset));
        if (x > 0.6 * W || m_timeScale < 0.001) {
            if (m_timeAccelerator.velocity == 0) {
                stopAnimation();
                m_timeAccelerator.initialPosition = m_timeOffset;
                m_timeAccelerator.velocity = rate;
                m_trackAccelerator.restAt(m_trackOffset);
                m_cursorAccelerator.initialPosition = position;
                m_cursorAccelerator.velocity = rate;
                startAnimation();
            }
        } else {
            m_timeAccelerator.restAt(m_timeOffset);
            m_trackAccelerator.restAt(m_trackOffset);
            m_cursorAccelerator.initialPosition = position;
            m_cursorAccelerator.velocity = rate;
            m_cursorAccelerator.acceleration = 0;
            m_cursorAccelerator.initialTimestamp = 0;
            startAnimation();
        }
    }
    m_lastAutoscrollTimeOffset = position;
    m_lastAutoScrollXCoordinate = x;
}

void KRTimelineEditorController::modelStateDidChange()
{
    stopAnimation();
    if (m_transport.playing && m_transport.playing()) {
        m_lastAutoscrollTimeOffset = -1;
        outputStatisticsDidChange();
    } else {
        redrawView();
    }
}
