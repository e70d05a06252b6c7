/*
 * Configures the shared timeline editor with one lane per session track, registers the wave view's
 * instruments by name, keeps the channel strip of the selected track or bus beside the OpenGL
 * view, and draws the lane labels, the selection band and the playhead. Selection moves through
 * setSelectedTrack and setSelectedSegment: changing the track first drops the selected segment,
 * and changing the segment replaces the "SegmentEditor" instrument with a new one from
 * segmentEditorFactory. The edit commands' enabled states are refreshed on every redrawView and
 * whenever the playhead moves. Each undo target records the current values as its own inverse
 * before applying the new ones, so undo and redo run through the same method.
 */
#include "KRWaveViewController.h"

#include "KRBeatRuler.h"
#include "KRDisplayNames.h"
#include "KRGLDrawing.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRMusicSegmentDrawer.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTimeRuler.h"
#include "KRWaveViewAutomationEditor.h"
#include "KRWaveViewEditCommands.h"
#include "KRWaveViewInstrument.h"
#include "KRWaveViewMenuPresenter.h"
#include "KRWaveViewPanner.h"
#include "KRWaveViewSegmentEditor.h"
#include "KRWaveViewSelector.h"
#include "KRWaveViewTimeSelector.h"
#include "KRWaveViewTrackMenuController.h"
#include "KRWaveViewZoomer.h"
#include "VNAnimation.h"
#include "VNOpenGLFont.h"

#include <QContextMenuEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace {

// The layout handed to the timeline base: one lane for every track, rulers of 48 points and lanes
// of 96, with nothing above the rulers and an initial track scale and scale factor of 1.
KRTimelineGeometry waveViewGeometry()
{
    KRTimelineGeometry geometry;
    geometry.lanes = KRTimelineGeometry::Lanes::EveryTrack;
    geometry.rulerPoints = 48;
    geometry.lanePoints = 96;
    geometry.marginPixels = 0; // no margin above the rulers
    geometry.initialTrackScale = 1;
    geometry.storesSegmentFrames = false; // the segment frames are the note editor's
    geometry.setScaleFactor(1);
    return geometry;
}

// Seconds the strip and the OpenGL view take to slide; both animations use it so they move
// together.
constexpr double kStripSlideDuration = 0.3;

// The session's track index of a track or bus, compared by identity; -1 when it is none.
long indexOfTrack(const KRSoundSession* session, const void* track)
{
    // A missing session or a null pointer finds no lane.
    if (!session || !track)
        return -1;
    const auto& tracks = session->tracks();
    // Each track is cast to its KRSoundBus part before it becomes a void pointer, matching callers
    // that pass a KRSoundBus pointer, so the addresses compare equal even where the bus part does
    // not start at the track's address.
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (static_cast<const void*>(static_cast<const KRSoundBus*>(tracks[i].get())) == track)
            return long(i);
    return -1;
}

} // namespace

// A function-local static, built on first call; registerInstruments walks it front to back, so its
// order is the order in which instruments are added.
std::vector<std::pair<std::string, KRWaveViewController::InstrumentFactory>>&
KRWaveViewController::standardInstruments()
{
    // In the order of their registration.
    static std::vector<std::pair<std::string, InstrumentFactory>> factories {
        { "MenuPresenter",
            [](KRWaveViewController* c) {
                return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewMenuPresenter>(c);
            } },
        { "Zoomer",
            [](KRWaveViewController* c) {
                return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewZoomer>(c);
            } },
        { "Panner",
            [](KRWaveViewController* c) {
                return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewPanner>(c);
            } },
        { "Selector",
            [](KRWaveViewController* c) {
                return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewSelector>(c);
            } },
        { "TimeSelector",
            [](KRWaveViewController* c) {
                return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewTimeSelector>(c);
            } },
        { "AutomationEditor",
            [](KRWaveViewController* c) {
                return KRWaveViewInstrument::instrumentWithWaveViewController<KRWaveViewAutomationEditor>(c);
            } },
    };
    return factories;
}

KRWaveViewController::InstrumentFactory& KRWaveViewController::segmentEditorFactory()
{
    // Called when a segment is selected, so selectedSegment() already returns the segment being
    // edited.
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

KRWaveViewController::StripFactory& KRWaveViewController::stripFactory()
{
    // Empty until installed; makeStrip then returns null and no strip shows, although the bus is
    // still recorded as selected.
    static StripFactory factory;
    return factory;
}

// The time ruler and then the beat ruler go to the base. The edit commands are made with this
// controller as their QObject parent, so they are deleted with it.
KRWaveViewController::KRWaveViewController(KRModel& model, QObject* parent)
    : KRTimelineEditorController(
        model, waveViewGeometry(), std::make_unique<KRTimeRuler>(), std::make_unique<KRBeatRuler>(), parent)
    , m_editCommands(new KRWaveViewEditCommands(this))
{
    // Split follows the playhead.
    observe(KRModelCurrentPositionDidChangeNotification, [this] { m_editCommands->updateActions(); });
    // The view starts with no time selection.
    resetSelection();
}

KRWaveViewController::~KRWaveViewController() { tearDown(); }

// The edit commands' shortcuts and the context-menu key are both handled on the OpenGL view, so
// its actions and this event filter go there once the view exists.
QWidget* KRWaveViewController::loadView()
{
    QWidget* root = makeRootView("KRWaveViewController", QSize(1024, 600), "waveView", tr("Timeline"));
    m_editCommands->attachTo(glView());
    glView()->installEventFilter(this);
    return root;
}

bool KRWaveViewController::eventFilter(QObject* watched, QEvent* event)
{
    // The right button is the menu presenter's own gesture (a press held long enough at once),
    // gated by where it lands; a context-menu event the mouse makes is left alone.
    if (event->type() == QEvent::ContextMenu && watched == glView()
        && static_cast<QContextMenuEvent*>(event)->reason() != QContextMenuEvent::Mouse) {
        // Without a menu presenter registered, the event goes on to the base filter like any
        // other.
        if (auto* presenter = dynamic_cast<KRWaveViewMenuPresenter*>(instrumentForName("MenuPresenter"))) {
            presenter->contextMenuKeyPressed();
            event->accept();
            return true;
        }
    }
    return KRTimelineEditorController::eventFilter(watched, event);
}

// A name that is empty or already taken makes addInstrument return false, so such an entry in the
// list is skipped without an error.
void KRWaveViewController::registerInstruments()
{
    for (const auto& [name, factory] : standardInstruments())
        addInstrument(factory(this), name);
}

void KRWaveViewController::layoutGLView()
{
    // Called before the view loads, there is nothing to place.
    if (!glView() || !isViewLoaded())
        return;
    const QSize size = view()->size();
    // For example a 1024-pixel view with a 300-pixel strip holder puts the OpenGL view at x 300,
    // 724 wide; without a strip it fills the whole width.
    const int stripWidth = m_stripView ? stripHolderWidth() : 0;
    if (m_stripView)
        m_stripView->resize(stripWidth, size.height());
    glView()->setGeometry(stripWidth, 0, size.width() - stripWidth, size.height());
}

void KRWaveViewController::setSelectedSegment(const std::shared_ptr<KRTrackSegment>& segment)
{
    // A segment that went away while selected still leaves its editor to remove.
    if (segment == selectedSegment() && (segment || !instrumentForName("SegmentEditor")))
        return;
    // Stored before the editor is made, because segmentEditorFactory reads selectedSegment() to
    // set up the editor.
    storeSelectedSegment(segment);
    removeInstrumentNamed("SegmentEditor");
    if (segment && segmentEditorFactory())
        addInstrument(segmentEditorFactory()(this), "SegmentEditor");
    redrawView();
}

void KRWaveViewController::selectSegment(
    const std::shared_ptr<KRSoundTrack>& track, const std::shared_ptr<KRTrackSegment>& segment)
{
    // Either one missing leaves every selection as it was.
    if (!track || !segment)
        return;
    if (const auto& session = model().currentSession())
        session->setSelectedTrack(track);
    setSelectedSegment(segment);
    // Brings the segment to the front of the track's segment list before its range becomes the
    // time selection.
    track->sendSegmentFront(segment);
    setSelectedRange(segment->range());
}

void KRWaveViewController::redrawView()
{
    // Every change the view shows passes here: the commands' enabled states follow it.
    if (m_editCommands)
        m_editCommands->updateActions();
    KRTimelineEditorController::redrawView();
}

// Channel strip ---------------------------------------------------------------------

long KRWaveViewController::selectedTrackIndex() const { return trackIndex(m_selectedBus.get()); }

long KRWaveViewController::trackIndex(const KRSoundBus* track) const
{
    // With no current session every track gives -1.
    return indexOfTrack(model().currentSession().get(), track);
}

QScrollArea* KRWaveViewController::makeStrip(const std::shared_ptr<KRSoundBus>& bus)
{
    VNViewController* strip = stripFactory() ? stripFactory()(model(), bus) : nullptr;
    if (!strip)
        return nullptr;
    // The strip becomes a child controller of this one; removeStrip deletes it explicitly when it
    // leaves.
    strip->setParent(this);
    // The holder is not stored here: callers set m_stripView only once a holder has been returned.
    m_strip = strip;
    auto* holder = new QScrollArea(view());
    holder->setObjectName("channelStrip");
    holder->setAccessibleName(strip->title());
    holder->setFrameShape(QFrame::NoFrame);
    // Only the strip's controls take the keyboard: the holder draws no focus and takes no key.
    holder->setFocusPolicy(Qt::NoFocus);
    holder->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    holder->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    holder->setWidgetResizable(false);
    // Borrowed: the strip takes its view away when it goes.
    holder->setWidget(strip->view());
    // Sized to the strip's width and the whole view's height; the vertical scroll bar appears only
    // when the strip is taller than that.
    holder->resize(strip->view()->width(), view()->height());
    return holder;
}

int KRWaveViewController::stripHolderWidth() const
{
    if (!m_strip || !m_strip->isViewLoaded())
        return 0;
    QWidget* strip = m_strip->view();
    // The const_cast lets view() be called from this const method. For example a strip 280 wide
    // and 900 tall in a 600-pixel view needs the scroll bar, so the width is 280 plus the style's
    // scroll-bar extent.
    const bool scrolls = isViewLoaded() && strip->height() > const_cast<KRWaveViewController*>(this)->view()->height();
    return strip->width() + (scrolls ? strip->style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 0);
}

void KRWaveViewController::removeStrip(QPointer<VNViewController> strip, QPointer<QWidget> holder)
{
    // The QPointers become null once their objects are deleted, and deleting null does nothing, so
    // an object already gone is skipped.
    delete strip.data();
    delete holder.data();
}

void KRWaveViewController::setSelectedTrack(const std::shared_ptr<KRSoundBus>& track, bool animated)
{
    if (track == m_selectedBus)
        return;
    // Whichever path follows, the previous segment and its editor go first.
    setSelectedSegment(nullptr);
    QWidget* root = view();
    // Sliding out: the members are cleared at once so that everything during the animation sees no
    // strip, and only the QPointer copies held by the completion keep track of the widgets to
    // delete.
    if (!track && m_stripView && animated) {
        QPointer<VNViewController> strip = m_strip;
        QPointer<QWidget> holder = m_stripView;
        m_selectedBus = nullptr;
        m_strip = nullptr;
        m_stripView = nullptr;
        VNAnimation::setGeometry(
            holder, QRect(-holder->width(), holder->y(), holder->width(), holder->height()), kStripSlideDuration);
        VNAnimation::setGeometry(
            glView(), QRect(QPoint(0, 0), root->size()), kStripSlideDuration, [this, strip, holder] {
                // The completion runs after the slide, by which time the OpenGL view may be gone.
                if (glView())
                    glView()->setGLFocus();
                removeStrip(strip, holder);
            });
        return;
    }
    // Sliding in: the holder starts one width to the left of the view and moves to x 0 while the
    // OpenGL view narrows by the same width, both over the same time.
    if (track && !m_stripView && animated) {
        glView()->setGLFocus();
        m_selectedBus = track;
        // With no strip factory no holder is made and nothing slides, but the bus stays selected.
        if (QScrollArea* holder = makeStrip(track)) {
            m_stripView = holder;
            const int width = stripHolderWidth();
            holder->setGeometry(-width, 0, width, root->height());
            holder->show();
            VNAnimation::setGeometry(holder, QRect(0, 0, width, root->height()), kStripSlideDuration);
            VNAnimation::setGeometry(
                glView(), QRect(width, 0, root->width() - width, root->height()), kStripSlideDuration);
        }
        redrawView();
        return;
    }
    // Every other case changes at once: a switch between two tracks while a strip shows, any
    // change that is not animated, and null while no strip shows.
    glView()->setGLFocus();
    // The old strip is deleted before the new one is made, so at most one holder is ever a child
    // of the view.
    removeStrip(m_strip, m_stripView);
    m_strip = nullptr;
    m_stripView = nullptr;
    m_selectedBus = track;
    if (track)
        if (QScrollArea* holder = makeStrip(track)) {
            m_stripView = holder;
            holder->move(0, 0);
            holder->show();
        }
    // Sizes the new holder to the view's height and puts the OpenGL view to its right.
    layoutGLView();
    redrawView();
}

// Instruments ------------------------------------------------------------------------

bool KRWaveViewController::addInstrument(std::unique_ptr<KRWaveViewInstrument> instrument, const std::string& name)
{
    return addInstrumentNamed(std::move(instrument), name);
}

KRWaveViewInstrument* KRWaveViewController::instrumentForName(const std::string& name) const
{
    // Every instrument of the wave view came in through addInstrument.
    return static_cast<KRWaveViewInstrument*>(instrumentNamed(name));
}

// Geometry ---------------------------------------------------------------------------

std::shared_ptr<KRSoundTrack> KRWaveViewController::trackAtLocation(QPointF location) const
{
    const auto& session = model().currentSession();
    if (!session)
        return nullptr;
    // Lane index from the height: for example lanes starting at y 48, no vertical scroll and
    // 96-pixel lanes put y 200 in lane floor(152 / 96) = 1, the second track.
    const double index = std::floor((location.y() - lanesTop() + trackOffset()) / laneHeight());
    // The negated test also rejects NaN, which a zero lane height can give.
    if (!(index >= 0) || index >= double(session->tracks().size()))
        return nullptr;
    return session->tracks()[std::size_t(index)];
}

QString KRWaveViewController::laneTitle(long index) const
{
    const auto& session = model().currentSession();
    if (!session || index < 0 || index >= long(session->tracks().size()))
        return {};
    return laneTitle(session->tracks()[std::size_t(index)]->title(), index);
}

QString KRWaveViewController::laneTitle(const std::string& title, long index)
{
    const QString text = QString::fromStdString(title);
    // A negative index is named as lane 0 when the title is empty.
    return text.isEmpty() ? QString::fromStdString(KRDisplayNames::untitledTrack(size_t(std::max(index, 0L)))) : text;
}

QString KRWaveViewController::laneLabel(long index) const
{
    const auto& session = model().currentSession();
    if (!session || index < 0 || index >= long(session->tracks().size()))
        return {};
    const auto& track = session->tracks()[std::size_t(index)];
    return laneLabel(track->title(), index, KRLaneState { index == selectedTrackIndex(), track->muted() });
}

QString KRWaveViewController::laneLabel(const std::string& title, long index, KRLaneState state)
{
    // Muted comes before Selected: a muted, selected track titled Bass reads "Bass (Muted)
    // (Selected)".
    QString text = laneTitle(title, index);
    if (state.muted)
        text += QStringLiteral(" (%1)").arg(tr("Muted"));
    if (state.selected)
        text += QStringLiteral(" (%1)").arg(tr("Selected"));
    return text;
}

QRectF KRWaveViewController::rectForSegment(const KRTrackSegment& segment, const KRSoundTrack& track) const
{
    // A track that is not in the session gets index -1, which places the rectangle one lane above
    // the first.
    const long i = indexOfTrack(model().currentSession().get(), static_cast<const KRSoundBus*>(&track));
    const VNTimeRange range = segment.range();
    // x is the time converted to pixels: a segment starting at 10 s with timeOffset 4 and
    // timeScale 0.01 s per pixel starts at x 600.
    return QRectF((range.location - timeOffset()) / timeScale(), lanesTop() + double(i) * laneHeight() - trackOffset(),
        range.duration / timeScale(), laneHeight());
}

// Undo targets ----------------------------------------------------------------------

void KRWaveViewController::undoSelectedRange(VNTimeRange range, const std::shared_ptr<KRTrackSegment>& segment)
{
    // A null segment changes nothing and registers nothing.
    if (!segment)
        return;
    const VNTimeRange current = segment->range();
    // The undo calls this same method with the range as it is now, which in turn registers the way
    // back again, so undo and redo alternate; the lambda's shared_ptr keeps the segment alive
    // meanwhile.
    if (const auto& undo = model().undo().undoManager())
        undo->registerUndo(this, [this, current, segment] { undoSelectedRange(current, segment); });
    // Without an undo manager the change still happens, it just cannot be undone.
    segment->setRange(range);
    setSelectedRange(range);
}

void KRWaveViewController::undoSelectedRangeAndPhase(
    VNTimeRange range, double phase, const std::shared_ptr<KRTrackSegment>& segment)
{
    if (!segment)
        return;
    const VNTimeRange current = segment->range();
    const double currentPhase = segment->phase();
    // Range and phase are restored together in one registered step.
    if (const auto& undo = model().undo().undoManager())
        undo->registerUndo(this,
            [this, current, currentPhase, segment] { undoSelectedRangeAndPhase(current, currentPhase, segment); });
    segment->setRange(range);
    segment->setPhase(phase);
    setSelectedRange(range);
}

void KRWaveViewController::undoFadeInChange(double seconds, const std::shared_ptr<KRTrackSegment>& segment)
{
    // Same pattern as the range: the current fade-in length becomes the undo's argument before the
    // new one is set.
    if (!segment)
        return;
    const double current = segment->fadeInInterval();
    if (const auto& undo = model().undo().undoManager())
        undo->registerUndo(this, [this, current, segment] { undoFadeInChange(current, segment); });
    segment->setFadeInInterval(seconds);
    redrawView();
}

void KRWaveViewController::undoFadeoutChange(double seconds, const std::shared_ptr<KRTrackSegment>& segment)
{
    // Same as the fade-in, for the fade at the segment's end.
    if (!segment)
        return;
    const double current = segment->fadeOutInterval();
    if (const auto& undo = model().undo().undoManager())
        undo->registerUndo(this, [this, current, segment] { undoFadeoutChange(current, segment); });
    segment->setFadeOutInterval(seconds);
    redrawView();
}

// Drawing -----------------------------------------------------------------------------

std::shared_ptr<KRMusicSegmentDrawer> KRWaveViewController::makeMusicDrawer(
    const std::shared_ptr<KRMusicSegment>& segment, double tempo, uint32_t quantization,
    KRTimeSignature signature) const
{
    return std::make_shared<KRMusicSegmentDrawer>(segment, tempo, quantization, signature);
}

bool KRWaveViewController::laneSelected(const KRSoundTrack& track) const
{
    // Compares the track's bus part with the strip's bus, so selecting a bus that is not a session
    // track highlights no lane.
    return static_cast<const KRSoundBus*>(&track) == m_selectedBus.get();
}

void KRWaveViewController::drawLaneDecoration(long index, const KRSoundTrack& track, const QRectF& lane, KROpenGLView*)
{
    // The label is taken from m_laneLabels by lane index, title and state, with laneLabel given as
    // the way to build the text from them.
    const std::string_view label = m_laneLabels.label(std::size_t(index), track.title(),
        KRLaneState { index == selectedTrackIndex(), track.muted() },
        [index](const std::string& title, KRLaneState state) { return laneLabel(title, index, state); });
    // Without a font, nothing is drawn over the lane.
    if (font()) {
        KRGLSetColor(KRGLColor::grey(1, 0.7f), 6);
        // The label sits in a 128 by 12 box at the lane's top left, rounded to whole pixels.
        font()->drawUtf8(label, QRectF(std::round(lane.x()), std::round(lane.y()), 128, 12));
    }
}

void KRWaveViewController::drawBeforeOverlays(KROpenGLView* view)
{
    const VNTimeRange range = selectedRange();
    // With no time selection no band is drawn.
    if (isEmptySelection(range))
        return;
    const double x0 = (range.location - timeOffset()) / timeScale();
    const double x1 = (range.end() - timeOffset()) / timeScale();
    KRGLSetColor(KRGLColor::rgba(0, 0, 1, 0.2f), 4);
    const long selectedIndex = selectedTrackIndex();
    // With a track selected the band covers only its lane, one pixel short of the lane's height;
    // otherwise it runs from the top of the lanes to the bottom of the view, over every lane.
    if (selectedIndex >= 0)
        KRGLFillRect(x0, laneRect(selectedIndex, 0).y(), x1 - x0, laneHeight() - 1);
    else
        KRGLFillRect(x0, lanesTop(), x1 - x0, view->backingHeight() - lanesTop());
}

void KRWaveViewController::drawAboveRulers(KROpenGLView* view)
{
    const double W = view->backingWidth();
    const double H = view->backingHeight();
    // The line's x comes from playheadTime while the label text comes from currentPosition.
    const double x = (playheadTime() - timeOffset()) / timeScale();
    m_playheadLabel.setTime(currentPosition());
    const double c = view->contentScaleFactor();
    // The label box is the text width at 11, scaled to device pixels and widened by a tenth; its
    // height is 16 points in device pixels.
    const double boxWidth = m_playheadLabel.width(11) * c * 1.1;
    const double boxHeight = 16 * c;
    // The test starts one box width left of the view, so the label keeps being drawn while its box
    // still shows after the line itself has scrolled off the left edge.
    if (x >= -boxWidth && x < W) {
        KRGLSetColor(KRGLColor::rgba(1, 0, 0), 4);
        KRGLDrawLine(x, 0, x, H);
        // The box hangs to the right of the line at the bottom of the view, rounded on its right
        // side only, with corners a quarter of its height.
        KRGLFillRoundedRect(
            KRGLCornerTopRight | KRGLCornerBottomRight, x + 1, H - boxHeight, boxWidth, boxHeight, boxHeight / 4);
        if (font()) {
            KRGLSetColor(KRGLColor::grey(0), 6);
            font()->drawUtf8(m_playheadLabel.text(), QRectF(x + 1, H - boxHeight, boxWidth, boxHeight));
        }
    }
}
