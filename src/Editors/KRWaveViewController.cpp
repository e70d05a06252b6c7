#include "KRWaveViewController.h"

#include "KRAudioSegment.h"
#include "KRAudioSegmentDrawer.h"
#include "KRBeatRuler.h"
#include "KRFrameRuler.h"
#include "KRGLDrawing.h"
#include "KRGLFunctions.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRMusicSegmentDrawer.h"
#include "KROpenGLView.h"
#include "KRRulerBand.h"
#include "KRWaveViewTrackMenuController.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTimeRuler.h"
#include "KRUndo.h"
#include "KRAutomationDrawer.h"
#include "KRWaveViewAutomationEditor.h"
#include "KRWaveViewEditCommands.h"
#include "KRWaveViewInstrument.h"
#include "KRWaveViewMenuPresenter.h"
#include "KRWaveViewPanner.h"
#include "KRWaveViewSegmentEditor.h"
#include "KRWaveViewSelector.h"
#include "KRWaveViewTimeSelector.h"
#include "KRWaveViewZoomer.h"
#include "MainRunLoop.h"
#include "VNAnimation.h"
#include "VNDisplayLink.h"
#include "VNOpenGLFont.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

double KRWaveViewRulerHeight = 48;
double KRWaveViewLaneHeight = 96;
double KRWaveViewDeceleration = 3000;
double KRWaveViewBounceDuration = 0.2;
double KRWaveViewOverscroll = 50;

namespace {

const KRGLColor kLaneColor = KRGLColor::grey(0.333f);
const KRGLColor kSelectedLaneColor = KRGLColor::grey(0.3f);
const KRColor kLaneRGB { 0.333, 0.333, 0.333, 1 };
const KRColor kSelectedLaneRGB { 0.3, 0.3, 0.3, 1 };
// The root view's background: every frame is cleared with it.
const QColor kBackgroundColor(38, 38, 38);
// Width of the stand-in channel strip, in points.
constexpr int kStripWidth = 160;
constexpr double kStripSlideDuration = 0.3;

KRGLColor glColor(const KRColor& c) { return KRGLColor::rgba(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

// A track without a colour is drawn in a neutral light grey.
KRColor trackColor(const KRSoundBus& track) { return track.color().value_or(KRColor { 0.7, 0.7, 0.7, 1 }); }

// The session's track index of a track or bus, compared by identity; -1 when it is none.
long indexOfTrack(const KRSoundSession* session, const void* track)
{
    if (!session || !track)
        return -1;
    const auto& tracks = session->tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (static_cast<const void*>(static_cast<const KRSoundBus*>(tracks[i].get())) == track)
            return long(i);
    return -1;
}

} // namespace

KRWaveViewTransport KRWaveViewTransport::model(KRModel& model)
{
    KRWaveViewTransport t;
    t.currentPosition = [&model] { return model.currentPosition(); };
    t.setCurrentPosition = [&model](double seconds) { model.setCurrentPosition(seconds); };
    t.playing = [&model] { return model.playing(); };
    t.willRecord = [&model] { return model.willRecord(); };
    t.liveRecordingSegments = [&model](const KRSoundTrack& track) { return model.liveRecordingSegmentsForTrack(track); };
    return t;
}

std::vector<std::pair<std::string, KRWaveViewController::InstrumentFactory>>&
KRWaveViewController::standardInstruments()
{
    // In the order of their registration.
    static std::vector<std::pair<std::string, InstrumentFactory>> factories {
        { "MenuPresenter", [](KRWaveViewController* c) { return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewMenuPresenter>(c); } },
        { "Zoomer", [](KRWaveViewController* c) { return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewZoomer>(c); } },
        { "Panner", [](KRWaveViewController* c) { return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewPanner>(c); } },
        { "Selector", [](KRWaveViewController* c) { return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewSelector>(c); } },
        { "TimeSelector", [](KRWaveViewController* c) { return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewTimeSelector>(c); } },
        { "AutomationEditor", [](KRWaveViewController* c) { return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewAutomationEditor>(c); } },
    };
    return factories;
}

KRWaveViewController::InstrumentFactory& KRWaveViewController::segmentEditorFactory()
{
    static InstrumentFactory factory = [](KRWaveViewController* c) -> std::unique_ptr<KRWaveViewInstrument> {
        auto editor = KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewSegmentEditor>(c);
        const auto segment = c->selectedSegment();
        editor->setSegment(segment);
        // The track that holds the segment (the selected one, unless the selection changed since).
        if (const auto& session = c->model().currentSession())
            for (const auto& track : session->tracks())
                if (std::find(track->segments().begin(), track->segments().end(), segment) != track->segments().end())
                    editor->setTrack(track);
        return editor;
    };
    return factory;
}

KRWaveViewController* KRWaveViewController::controller() { return new KRWaveViewController(KRModel::sharedModel()); }

KRWaveViewController::KRWaveViewController(KRModel& model, QObject* parent)
    : VNViewController(parent)
    , m_model(model)
    , m_center(model.notificationCenter())
    , m_transport(KRWaveViewTransport::model(model))
    , m_timeRuler(std::make_unique<KRTimeRuler>())
    , m_frameRuler(std::make_unique<KRFrameRuler>())
    , m_beatRuler(std::make_unique<KRBeatRuler>())
    , m_editCommands(new KRWaveViewEditCommands(this))
{
    if (const auto& session = m_model.currentSession()) {
        m_frameRuler->setSampleRate(session->sampleRate());
        m_beatRuler->setTempo(session->tempo());
    }
    m_observers.push_back(m_center.addObserver(KRSoundTrackDidAppearNotification, nullptr,
        [this](const Notification&) { redrawView(); }));
    m_observers.push_back(m_center.addObserver(KRModelOutputStatisticsDidChangeNotification, nullptr,
        [this](const Notification&) { outputStatisticsDidChange(); }));
    // Split follows the playhead.
    m_observers.push_back(m_center.addObserver(KRModelCurrentPositionDidChangeNotification, nullptr,
        [this](const Notification&) { m_editCommands->updateActions(); }));
    observeStateChanges();
    setTimeScale(0.01);
    setTrackScale(1);
    m_lastAutoscrollTimeOffset = -1;
    resetSelection();
}

KRWaveViewController::~KRWaveViewController()
{
    if (m_glView)
        m_glView->setGLFocus();
    m_displayLink.reset();
    stopAnimation();
    for (NotificationCenter::Token token : m_observers)
        m_center.removeObserver(token);
    m_center.removeObserver(m_stateObserver);
    if (const auto& undo = KRUndo::sharedModel().undoManager())
        undo->removeAllActionsWithTarget(this);
    _instruments.clear();
    for (auto& [key, cached] : _segmentDrawers)
        if (auto* audio = dynamic_cast<KRAudioSegmentDrawer*>(cached.drawer.get()))
            audio->cancel();
    _segmentDrawers.clear();
    if (m_glView)
        m_glView->setRenderer(nullptr);
}

void KRWaveViewController::observeStateChanges()
{
    if (m_stateObserver)
        return;
    m_stateObserver = m_center.addObserver(KRModelStateDidChangeNotification, nullptr,
        [this](const Notification&) { modelStateDidChange(); });
}

QWidget* KRWaveViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName("KRWaveViewController");
    root->setAutoFillBackground(true);
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, kBackgroundColor);
    root->setPalette(palette);
    root->resize(1024, 600);
    m_glView = new KROpenGLView(root);
    m_glView->setObjectName("waveView");
    m_glView->setAccessibleName(tr("Timeline"));
    // Clicked or tabbed to, it takes the keys of the editing commands.
    m_glView->setFocusPolicy(Qt::StrongFocus);
    m_editCommands->attachTo(m_glView);
    root->installEventFilter(this);
    return root;
}

void KRWaveViewController::viewDidLoad()
{
    m_glView->setGLFocus();
    m_font = VNOpenGLFont::fontWithName("Helvetica", 12);
    m_glView->setRenderer(this);
    setSelectedTrack(nullptr);
    layoutGLView();
    setTimeOffset(std::max(0.0, currentPosition() - 0.3 * m_glView->width() * m_timeScale));
    for (const auto& [name, factory] : standardInstruments())
        addInstrument(factory(this), name);
    m_observers.push_back(m_center.addObserver(kKRResetSelectionNotification, nullptr, [this](const Notification&) { resetSelection(); }));
}

void KRWaveViewController::viewDidAppear(bool)
{
    if (m_glView)
        m_glView->setRenderer(this);
    // The editor hidden behind a screen and shown again follows the transport again.
    observeStateChanges();
}

void KRWaveViewController::viewWillDisappear(bool)
{
    stopAnimation();
    if (m_glView)
        m_glView->setRenderer(nullptr);
    m_center.removeObserver(m_stateObserver);
    m_stateObserver = {};
}

bool KRWaveViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == view() && event->type() == QEvent::Resize)
        layoutGLView();
    return VNViewController::eventFilter(watched, event);
}

void KRWaveViewController::layoutGLView()
{
    if (!m_glView || !isViewLoaded())
        return;
    const QSize size = view()->size();
    const int stripWidth = m_stripView ? m_stripView->width() : 0;
    if (m_stripView)
        m_stripView->resize(m_stripView->width(), size.height());
    m_glView->setGeometry(stripWidth, 0, size.width() - stripWidth, size.height());
}

int KRWaveViewController::backingWidth() const { return m_glView ? m_glView->backingWidth() : 0; }
int KRWaveViewController::backingHeight() const { return m_glView ? m_glView->backingHeight() : 0; }

// View state ----------------------------------------------------------------------

void KRWaveViewController::setTimeScale(double timeScale)
{
    m_timeScale = std::clamp(timeScale, 0.00001, 10000.0);
    m_timeRuler->setZoom(m_timeScale);
    m_frameRuler->setZoom(m_timeScale);
    m_beatRuler->setZoom(m_timeScale);
    redrawView();
}

void KRWaveViewController::setTimeOffset(double timeOffset)
{
    m_timeOffset = timeOffset;
    m_timeRuler->setOffset(timeOffset);
    m_frameRuler->setOffset(timeOffset);
    m_beatRuler->setOffset(timeOffset);
    redrawView();
}

void KRWaveViewController::setTrackScale(double trackScale)
{
    m_trackScale = trackScale;
    redrawView();
}

void KRWaveViewController::setTrackOffset(double trackOffset)
{
    m_trackOffset = trackOffset;
    redrawView();
}

double KRWaveViewController::laneHeight() const { return KRWaveViewLaneHeight * m_trackScale; }

double KRWaveViewController::currentPosition() const
{
    return m_transport.currentPosition ? m_transport.currentPosition() : 0;
}

void KRWaveViewController::setCurrentPosition(double seconds)
{
    if (m_transport.setCurrentPosition)
        m_transport.setCurrentPosition(seconds);
    m_cursorAccelerator.initialPosition = seconds;
    redrawView();
}

void KRWaveViewController::setSelectedRange(VNTimeRange range)
{
    _selectedRange = range;
    redrawView();
}

void KRWaveViewController::resetSelection()
{
    _selectedRange = emptySelection();
    setSelectedSegment(nullptr);
    redrawView();
}

void KRWaveViewController::setSelectedSegment(const std::shared_ptr<KRTrackSegment>& segment)
{
    // A segment that went away while selected still leaves its editor to remove.
    if (segment == m_selectedSegment.lock() && (segment || !instrumentForName("SegmentEditor")))
        return;
    m_selectedSegment = segment;
    removeInstrumentNamed("SegmentEditor");
    if (segment && segmentEditorFactory())
        addInstrument(segmentEditorFactory()(this), "SegmentEditor");
    redrawView();
}

void KRWaveViewController::redrawView()
{
    // Every change the view shows passes here: the commands' enabled states follow it.
    if (m_editCommands)
        m_editCommands->updateActions();
    if (m_glView)
        m_glView->setNeedsDisplay();
}

// Channel strip ---------------------------------------------------------------------

long KRWaveViewController::selectedTrackIndex() const { return trackIndex(m_selectedBus.get()); }

long KRWaveViewController::trackIndex(const KRSoundBus* track) const
{
    return indexOfTrack(m_model.currentSession().get(), track);
}

QWidget* KRWaveViewController::makeStrip(const std::shared_ptr<KRSoundBus>& bus)
{
    // Stands in for the channel strip of the track or bus until the strips exist.
    auto* strip = new QWidget(view());
    strip->setObjectName("KRChannelStrip");
    strip->setAutoFillBackground(true);
    QPalette palette = strip->palette();
    palette.setColor(QPalette::Window, QColor(60, 60, 64));
    palette.setColor(QPalette::WindowText, Qt::white);
    strip->setPalette(palette);
    QString title = QString::fromStdString(bus->title());
    if (title.isEmpty())
        title = tr("TRACK %1").arg(indexOfTrack(m_model.currentSession().get(), bus.get()) + 1);
    strip->setWindowTitle(title);
    auto* layout = new QVBoxLayout(strip);
    layout->addWidget(new QLabel(title, strip));
    layout->addStretch();
    strip->resize(kStripWidth, view()->height());
    return strip;
}

void KRWaveViewController::setSelectedTrack(const std::shared_ptr<KRSoundBus>& track, bool animated)
{
    if (track == m_selectedBus)
        return;
    setSelectedSegment(nullptr);
    QWidget* root = view();
    if (!track && m_stripView && animated) {
        QPointer<QWidget> strip = m_stripView;
        m_selectedBus = nullptr;
        m_stripView = nullptr;
        VNAnimation::setGeometry(strip, QRect(-strip->width(), strip->y(), strip->width(), strip->height()),
            kStripSlideDuration);
        VNAnimation::setGeometry(m_glView, QRect(QPoint(0, 0), root->size()), kStripSlideDuration,
            [this, strip] {
                if (m_glView)
                    m_glView->setGLFocus();
                if (strip)
                    strip->deleteLater();
            });
        return;
    }
    if (track && !m_stripView && animated) {
        m_glView->setGLFocus();
        m_selectedBus = track;
        QWidget* strip = makeStrip(track);
        m_stripView = strip;
        strip->move(-strip->width(), 0);
        strip->show();
        VNAnimation::setGeometry(strip, QRect(0, 0, strip->width(), strip->height()), kStripSlideDuration);
        VNAnimation::setGeometry(m_glView,
            QRect(strip->width(), 0, root->width() - strip->width(), root->height()), kStripSlideDuration);
        return;
    }
    m_glView->setGLFocus();
    if (m_stripView)
        m_stripView->deleteLater();
    m_stripView = nullptr;
    m_selectedBus = track;
    if (track) {
        QWidget* strip = makeStrip(track);
        m_stripView = strip;
        strip->move(0, 0);
        strip->show();
    }
    layoutGLView();
    redrawView();
}

// Instruments ------------------------------------------------------------------------

bool KRWaveViewController::addInstrument(std::unique_ptr<KRWaveViewInstrument> instrument, const std::string& name)
{
    if (name.empty() || !instrument || _instruments.count(name))
        return false;
    _instruments.emplace(name, std::move(instrument));
    redrawView();
    return true;
}

void KRWaveViewController::removeInstrumentNamed(const std::string& name)
{
    if (_instruments.erase(name))
        redrawView();
}

KRWaveViewInstrument* KRWaveViewController::instrumentForName(const std::string& name) const
{
    const auto it = _instruments.find(name);
    return it == _instruments.end() ? nullptr : it->second.get();
}

// Geometry ---------------------------------------------------------------------------

std::shared_ptr<KRSoundTrack> KRWaveViewController::trackAtLocation(QPointF location) const
{
    const auto& session = m_model.currentSession();
    if (!session)
        return nullptr;
    const double index = std::floor((location.y() - KRWaveViewRulerHeight + m_trackOffset) / laneHeight());
    if (!(index >= 0) || index >= double(session->tracks().size()))
        return nullptr;
    return session->tracks()[std::size_t(index)];
}

QRectF KRWaveViewController::rectForSegment(const KRTrackSegment& segment, const KRSoundTrack& track) const
{
    const long i = indexOfTrack(m_model.currentSession().get(), static_cast<const KRSoundBus*>(&track));
    const VNTimeRange range = segment.range();
    return QRectF((range.location - m_timeOffset) / m_timeScale, KRWaveViewRulerHeight + double(i) * laneHeight() - m_trackOffset,
        range.duration / m_timeScale, laneHeight());
}

// Undo targets ----------------------------------------------------------------------

void KRWaveViewController::undoSelectedRange(VNTimeRange range, const std::shared_ptr<KRTrackSegment>& segment)
{
    if (!segment)
        return;
    const VNTimeRange current = segment->range();
    if (const auto& undo = KRUndo::sharedModel().undoManager())
        undo->registerUndo(this, [this, current, segment] { undoSelectedRange(current, segment); });
    segment->setRange(range);
    setSelectedRange(range);
}

void KRWaveViewController::undoSelectedRangeAndPhase(VNTimeRange range, double phase,
    const std::shared_ptr<KRTrackSegment>& segment)
{
    if (!segment)
        return;
    const VNTimeRange current = segment->range();
    const double currentPhase = segment->phase();
    if (const auto& undo = KRUndo::sharedModel().undoManager())
        undo->registerUndo(this, [this, current, currentPhase, segment] { undoSelectedRangeAndPhase(current, currentPhase, segment); });
    segment->setRange(range);
    segment->setPhase(phase);
    setSelectedRange(range);
}

void KRWaveViewController::undoFadeInChange(double seconds, const std::shared_ptr<KRTrackSegment>& segment)
{
    if (!segment)
        return;
    const double current = segment->fadeInInterval();
    if (const auto& undo = KRUndo::sharedModel().undoManager())
        undo->registerUndo(this, [this, current, segment] { undoFadeInChange(current, segment); });
    segment->setFadeInInterval(seconds);
    redrawView();
}

void KRWaveViewController::undoFadeoutChange(double seconds, const std::shared_ptr<KRTrackSegment>& segment)
{
    if (!segment)
        return;
    const double current = segment->fadeOutInterval();
    if (const auto& undo = KRUndo::sharedModel().undoManager())
        undo->registerUndo(this, [this, current, segment] { undoFadeoutChange(current, segment); });
    segment->setFadeOutInterval(seconds);
    redrawView();
}

// Drawer cache ------------------------------------------------------------------------

void KRWaveViewController::invalidateCache()
{
    for (auto& [key, cached] : _segmentDrawers)
        if (auto* audio = dynamic_cast<KRAudioSegmentDrawer*>(cached.drawer.get()))
            audio->invalidateCache();
    _segmentDrawers.clear();
}

// Rendering -----------------------------------------------------------------------------

void KRWaveViewController::openGLViewDidChangeScaleFactor(KROpenGLView* view, double s)
{
    KRWaveViewRulerHeight = 48 * s;
    KRWaveViewLaneHeight = 96 * s;
    KRWaveViewDeceleration = 3000 * s;
    KRWaveViewBounceDuration = 0.2 * s;
    KRWaveViewOverscroll = 50 * s;
    if (view)
        view->setGLFocus();
    m_font = VNOpenGLFont::fontWithName("Helvetica", std::ceil(12 * s * 5 / 6));
}

void KRWaveViewController::openGLViewRenderContent(KROpenGLView* view, const QRectF&)
{
    KRGLFunctions& gl = krgl();
    const auto& session = m_model.currentSession();
    // 1. The beat ruler follows the tempo and the time signature.
    const KRRulerBand band { *m_timeRuler, *m_frameRuler, *m_beatRuler };
    band.followSession(session.get());

    // 2.
    view->beginDraw();
    KRGLClearWithColor(KRGLColor::fromQColor(this->view()->palette().color(QPalette::Window)));
    // The frame's fills and lines reach OpenGL in a few large draws (text splits them).
    KRGLBeginBatch();

    // 3. The desktop shows all three rulers.

    // 4.
    const double W = view->backingWidth();
    const double H = view->backingHeight();
    gl.Enable(GL_BLEND);
    gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    // 5. Lanes.
    const double laneH = laneHeight();
    const long selectedIndex = selectedTrackIndex();
    if (session) {
        const auto& tracks = session->tracks();
        long laneCount = long(tracks.size());
        if (m_transport.willRecord && m_transport.willRecord() && laneCount > 0)
            --laneCount; // the pre-roll's temporary track
        const long first = m_trackOffset > 0 ? long(m_trackOffset / laneH) : 0;
        QRectF lane(0, KRWaveViewRulerHeight - m_trackOffset + double(first) * laneH, W, laneH - 1);
        if (m_timeOffset < 0) {
            const double shift = -m_timeOffset / m_timeScale;
            lane.setX(shift);
            lane.setWidth(W - shift);
        }
        for (long i = first; i < laneCount && lane.y() < H; ++i) {
            gl.Disable(GL_TEXTURE_2D);
            drawTrack(tracks[std::size_t(i)], lane, view);
            QString label = QString::fromStdString(tracks[std::size_t(i)]->title());
            if (label.isEmpty())
                label = tr("Track %1").arg(i + 1);
            if (i == selectedIndex)
                label += QStringLiteral(" (%1)").arg(tr("Selected"));
            if (m_font) {
                KRGLSetColor(KRGLColor::grey(1, 0.7f), 6);
                m_font->drawString(label, QRectF(std::round(lane.x()), std::round(lane.y()), 128, 12));
            }
            lane.moveTop(lane.y() + laneH);
        }
    }

    // 6. Selection.
    if (!isEmptySelection(_selectedRange)) {
        const double x0 = (_selectedRange.location - m_timeOffset) / m_timeScale;
        const double x1 = (_selectedRange.end() - m_timeOffset) / m_timeScale;
        KRGLSetColor(KRGLColor::rgba(0, 0, 1, 0.2f), 4);
        if (selectedIndex >= 0)
            KRGLFillRect(x0, KRWaveViewRulerHeight + double(selectedIndex) * laneH - m_trackOffset, x1 - x0, laneH - 1);
        else
            KRGLFillRect(x0, KRWaveViewRulerHeight, x1 - x0, H - KRWaveViewRulerHeight);
    }

    // 7. Overlays.
    for (const auto& [name, instrument] : _instruments)
        instrument->openGLViewRenderContent(view);

    // 8. Rulers over everything so far.
    band.draw(0, KRWaveViewRulerHeight, W, m_font, view);

    // 9. Playhead.
    const double x = (playheadTime() - m_timeOffset) / m_timeScale;
    const QString label = KRTimeRuler::stringFromTime(currentPosition(), true);
    QFont system = QApplication::font();
    system.setPointSizeF(11);
    const double c = view->contentScaleFactor();
    const double boxWidth = QFontMetricsF(system).horizontalAdvance(label) * c * 1.1;
    const double boxHeight = 16 * c;
    if (x >= -boxWidth && x < W) {
        KRGLSetColor(KRGLColor::rgba(1, 0, 0), 4);
        KRGLDrawLine(x, 0, x, H);
        KRGLFillRoundedRect(KRGLCornerTopRight | KRGLCornerBottomRight, x + 1, H - boxHeight, boxWidth, boxHeight,
            boxHeight / 4);
        if (m_font) {
            KRGLSetColor(KRGLColor::grey(0), 6);
            m_font->drawString(label, QRectF(x + 1, H - boxHeight, boxWidth, boxHeight));
        }
    }

    // 10.
    KRGLEndBatch();
    view->endDraw();
}

void KRWaveViewController::drawTrack(const std::shared_ptr<KRSoundTrack>& track, const QRectF& rect, KROpenGLView* view)
{
    const bool selected = static_cast<const KRSoundBus*>(track.get()) == m_selectedBus.get();
    KRGLSetColor(selected ? kSelectedLaneColor : kLaneColor, 4);
    KRGLFillRect(rect.x(), rect.y(), rect.width(), rect.height());

    const double c = std::max(m_timeOffset, 0.0);
    const double e = c + rect.width() * m_timeScale;
    const auto place = [&](const std::shared_ptr<KRTrackSegment>& segment, bool live) {
        const VNTimeRange r = segment->range();
        if (!(r.end() > c && r.location <= e))
            return;
        double x = (r.location - c) / m_timeScale;
        double w = r.duration / m_timeScale;
        if (x < 0) {
            w += x;
            x = 0;
        }
        if (x + w > rect.width())
            w = rect.width() - x;
        if (m_timeOffset < 0)
            x += -m_timeOffset / m_timeScale;
        drawSegment(segment, *track, QRectF(x, rect.y(), w, rect.height()), view, live);
    };
    const auto& segments = track->segments();
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
        place(*it, false);
    if (m_transport.liveRecordingSegments)
        if (const auto live = m_transport.liveRecordingSegments(*track))
            for (const auto& segment : *live)
                if (segment)
                    place(segment, true);
    KRAutomationDrawer automation;
    automation.setZoom(m_timeScale);
    automation.setOffset(m_timeOffset);
    automation.setBus(track.get());
    automation.renderFrame(rect, view);
}

void KRWaveViewController::drawSegment(const std::shared_ptr<KRTrackSegment>& segment, const KRSoundTrack& track,
    const QRectF& rect, KROpenGLView* view, bool liveRecording)
{
    const bool selected = static_cast<const KRSoundBus*>(&track) == m_selectedBus.get();
    const KRColor base = liveRecording ? KRColor { 1, 0, 0, 1 } : trackColor(track);
    KRGLSetColor(glColor(KRColor::colorByMixing(base, selected ? kSelectedLaneRGB : kLaneRGB, 0.25)), 4);
    KRGLFillRect(rect.x(), rect.y(), rect.width(), rect.height());

    KRGLSetColor(segment->muted() ? KRGLColor::grey(0.333f) : glColor(trackColor(track)), 4);
    drawSegmentContents(segment, track, rect, view);

    KRGLSetColor(KRGLColor::grey(0.25f), 2);
    KRGLDrawLine(rect.x(), rect.y(), rect.x(), rect.bottom());
    KRGLDrawLine(rect.right(), rect.y(), rect.right(), rect.bottom());
}

void KRWaveViewController::drawSegmentContents(const std::shared_ptr<KRTrackSegment>& segment,
    const KRSoundTrack& track, const QRectF& rect, KROpenGLView* view)
{
    auto it = _segmentDrawers.find(segment.get());
    // An address reused by a new segment gets a new drawer.
    if (it != _segmentDrawers.end() && it->second.segment.lock() != segment) {
        _segmentDrawers.erase(it);
        it = _segmentDrawers.end();
    }
    const auto& session = m_model.currentSession();
    if (it == _segmentDrawers.end()) {
        std::shared_ptr<KRWaveViewOpenGLCell> drawer;
        if (auto audio = std::dynamic_pointer_cast<KRAudioSegment>(segment)) {
            drawer = KRAudioSegmentDrawer::create(audio, *track.format());
        } else if (auto music = std::dynamic_pointer_cast<KRMusicSegment>(segment)) {
            drawer = std::make_shared<KRMusicSegmentDrawer>(music, session ? session->tempo() : 120,
                session ? session->quantization() : 0, session ? session->timeSignature() : KRTimeSignature {});
        } else {
            return;
        }
        it = _segmentDrawers.emplace(segment.get(), CachedDrawer { segment, std::move(drawer) }).first;
    }
    KRWaveViewOpenGLCell& drawer = *it->second.drawer;
    // Music previews follow the session's musical settings as they change.
    if (auto* music = dynamic_cast<KRMusicSegmentDrawer*>(&drawer); music && session) {
        music->setTempo(session->tempo());
        music->setQuantization(session->quantization());
        music->setTimeSignature(session->timeSignature());
    }
    const double start = segment->range().location;
    drawer.setOffset(start < m_timeOffset ? m_timeOffset - start : 0);
    drawer.setZoom(m_timeScale);
    drawer.renderFrame(rect, view);
}

// Animation -------------------------------------------------------------------------------

double KRWaveViewController::animationTime() const
{
    return m_animationStartTime ? MainRunLoop::main().now() - *m_animationStartTime : 0;
}

double KRWaveViewController::playheadTime() const
{
    KRAcceleratingObject cursor = m_cursorAccelerator;
    return cursor.positionForTimestamp(animationTime());
}

void KRWaveViewController::startAnimation()
{
    m_animationStartTime = MainRunLoop::main().now();
    if (!m_displayLink)
        m_displayLink = std::make_unique<VNDisplayLink>([this] { updateViewAnimation(); });
}

void KRWaveViewController::stopAnimation()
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

void KRWaveViewController::startRelaxationAnimationWithVelocity(QPointF v)
{
    const double T = KRWaveViewBounceDuration;
    const double D = KRWaveViewDeceleration;
    const double O = KRWaveViewOverscroll;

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
    const auto& session = m_model.currentSession();
    const double C = double(session ? session->tracks().size() : 0) * m_trackScale * KRWaveViewLaneHeight;
    const double V = backingHeight() - KRWaveViewRulerHeight;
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

void KRWaveViewController::updateViewAnimation()
{
    const double t = animationTime();
    const double T = KRWaveViewBounceDuration;
    setTimeOffset(m_timeAccelerator.positionForTimestamp(t));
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
        const auto& session = m_model.currentSession();
        const double C = double(session ? session->tracks().size() : 0) * m_trackScale * KRWaveViewLaneHeight;
        const double V = backingHeight() - KRWaveViewRulerHeight;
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

void KRWaveViewController::outputStatisticsDidChange()
{
    const double position = currentPosition();
    // The transport publishes its position once per I/O buffer, the meters come once per
    // display frame: a repeated position carries no news and would make the rate 0 / 0.
    if (position == m_lastAutoscrollTimeOffset)
        return;
    resetSelection();
    const double W = backingWidth();
    const double x = (position - m_timeOffset) / m_timeScale;
    const bool still = animating() && m_cursorAccelerator.velocity == 0;
    if (!(x < 0 || m_lastAutoscrollTimeOffset < 0 || x >= W || still)) {
        const double rate = float((x - m_lastAutoScrollXCoordinate) * m_timeScale / (position - m_lastAutoscrollTimeOffset));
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

void KRWaveViewController::modelStateDidChange()
{
    stopAnimation();
    if (m_transport.playing && m_transport.playing()) {
        m_lastAutoscrollTimeOffset = -1;
        outputStatisticsDidChange();
    } else {
        redrawView();
    }
}
