#include "KRNoteEditViewController.h"

#include "KRBeatRuler.h"
#include "KRFrameRuler.h"
#include "KRGLDrawing.h"
#include "KRGLFunctions.h"
#include "KRModel.h"
#include "KRMusicSegment.h"
#include "KRMusicSegmentDrawer.h"
#include "KRNoteWaveViewInstrument.h"
#include "KROpenGLView.h"
#include "KRRulerBand.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTimeRuler.h"
#include "VNNoteContainer.h"
#include "VNOpenGLFont.h"

#include <QAction>
#include <QEvent>

#include <algorithm>
#include <cmath>

double KRNoteEditRulerHeight = 48;
double KRNoteEditLaneHeight = 222;
double KRNoteEditTopMargin = 46;

namespace {

const QColor kBackgroundColor(38, 38, 38);
// A segment without notes has no pitch range of its own: this one holds the sampler's pads.
const KRMusicSegmentDrawer::PitchRange kEmptyRange { 36, 60 };
constexpr int kNoteDuration = 2000;

KRColor trackColor(const KRSoundTrack& track) { return track.color().value_or(KRColor { 0.7, 0.7, 0.7, 1 }); }

KRMusicSegmentDrawer::PitchRange rangeOf(const VNNoteContainer& notes)
{
    const auto range = KRMusicSegmentDrawer::pitchRange(notes);
    return range.rows() > 0 ? range : kEmptyRange;
}

KRTimeSignature signatureOf(const KRSoundSession* session)
{
    return session ? session->timeSignature() : KRTimeSignature { 4, 4 };
}

} // namespace

KRNoteEditViewController::KRNoteEditViewController(KRModel& model, QObject* parent)
    : VNViewController(parent)
    , m_model(model)
    , m_center(NotificationCenter::defaultCenter())
    , m_timeRuler(std::make_unique<KRTimeRuler>())
    , m_frameRuler(std::make_unique<KRFrameRuler>())
    , m_beatRuler(std::make_unique<KRBeatRuler>())
{
    m_beatRuler->setGridHeight(800);
    setTimeScale(0.01);
    m_observers.push_back(m_center.addObserver("SoundTrack.didAppear", nullptr, [this](const Notification&) { redrawView(); }));
    m_observers.push_back(m_center.addObserver("DeleteActionPerform", nullptr, [this](const Notification&) { deleteSelectedNote(); }));
}

KRNoteEditViewController::~KRNoteEditViewController()
{
    _instruments.clear();
    for (const auto& token : m_observers)
        m_center.removeObserver(token);
    if (m_glView)
        m_glView->setRenderer(nullptr);
}

QWidget* KRNoteEditViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName("KRNoteEditViewController");
    root->setAutoFillBackground(true);
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, kBackgroundColor);
    root->setPalette(palette);
    root->resize(1024, 725);
    m_glView = new KROpenGLView(root);
    m_glView->setObjectName("noteView");
    m_glView->setAccessibleName(tr("Notes"));
    m_glView->setAccessibleDescription(tr("Click to add or remove a note, right-click to select one, Delete removes it"));
    m_glView->setFocusPolicy(Qt::StrongFocus);
    root->installEventFilter(this);
    m_deleteAction = new QAction(tr("Delete Note"), root);
    m_deleteAction->setObjectName("deleteNoteAction");
    m_deleteAction->setShortcuts({ QKeySequence::Delete, QKeySequence(Qt::Key_Backspace) });
    m_deleteAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_deleteAction->setToolTip(tr("Delete the selected note"));
    // The edit menu's command: whoever shows the note editor may post it too.
    connect(m_deleteAction, &QAction::triggered, this, [this] { m_center.post("DeleteActionPerform", nullptr); });
    root->addAction(m_deleteAction);
    return root;
}

void KRNoteEditViewController::viewDidLoad()
{
    m_glView->setGLFocus();
    m_font = VNOpenGLFont::fontWithName("Helvetica", 12);
    m_glView->setRenderer(this);
    m_glView->setGeometry(0, 0, view()->width(), view()->height());
    setTimeOffset(std::max(0.0, m_model.currentPosition() - 0.3 * m_glView->width() * m_timeScale));
    addInstrument(std::make_unique<KRNoteWaveViewPanner>(this), "Panner");
    addInstrument(std::make_unique<KRNoteWaveViewZoomer>(this), "Zoomer");
    addInstrument(std::make_unique<KRNoteWaveViewSelector>(this), "Selector");
}

bool KRNoteEditViewController::addInstrument(std::unique_ptr<KRNoteWaveViewInstrument> instrument, const std::string& name)
{
    if (!instrument || name.empty() || _instruments.count(name))
        return false;
    _instruments.emplace(name, std::move(instrument));
    redrawView();
    return true;
}

void KRNoteEditViewController::removeInstrumentNamed(const std::string& name) { _instruments.erase(name); }

KRNoteWaveViewInstrument* KRNoteEditViewController::instrumentForName(const std::string& name) const
{
    const auto it = _instruments.find(name);
    return it == _instruments.end() ? nullptr : it->second.get();
}

void KRNoteEditViewController::settleInsideLimits()
{
    const double visible = m_glView ? m_glView->backingHeight() - KRNoteEditRulerHeight - KRNoteEditTopMargin : 0;
    const double content = KRNoteEditLaneHeight * m_trackScale;
    setTrackOffset(std::clamp(m_trackOffset, 0.0, std::max(0.0, content - visible)));
    if (m_timeOffset < 0)
        setTimeOffset(0);
}

void KRNoteEditViewController::viewDidAppear(bool)
{
    if (m_glView)
        m_glView->setRenderer(this);
    redrawView();
}

void KRNoteEditViewController::viewWillDisappear(bool)
{
    if (m_glView)
        m_glView->setRenderer(nullptr);
}

void KRNoteEditViewController::setTimeScale(double timeScale)
{
    m_timeScale = std::clamp(timeScale, 0.00001, 10000.0);
    m_timeRuler->setZoom(m_timeScale);
    m_frameRuler->setZoom(m_timeScale);
    m_beatRuler->setZoom(m_timeScale);
    redrawView();
}

void KRNoteEditViewController::setTimeOffset(double timeOffset)
{
    m_timeOffset = timeOffset;
    m_timeRuler->setOffset(m_timeOffset);
    m_frameRuler->setOffset(m_timeOffset);
    m_beatRuler->setOffset(m_timeOffset);
    redrawView();
}

void KRNoteEditViewController::setTrackScale(double trackScale)
{
    m_trackScale = std::max(0.3, trackScale);
    redrawView();
}

void KRNoteEditViewController::setTrackOffset(double trackOffset)
{
    m_trackOffset = trackOffset;
    redrawView();
}

void KRNoteEditViewController::redrawView()
{
    if (m_glView)
        m_glView->setNeedsDisplay();
}

QRectF KRNoteEditViewController::laneRect(double width) const
{
    QRectF lane(0, KRNoteEditRulerHeight + KRNoteEditTopMargin - m_trackOffset, width,
        KRNoteEditLaneHeight * m_trackScale - 1);
    if (m_timeOffset < 0) {
        const double shift = -m_timeOffset / m_timeScale;
        lane.setX(shift);
        lane.setWidth(width - shift);
    }
    return lane;
}

std::shared_ptr<KRSoundTrack> KRNoteEditViewController::track() const
{
    const auto& session = m_model.currentSession();
    return session ? session->selectedTrack() : nullptr;
}

void KRNoteEditViewController::layoutSegments(double width)
{
    const auto track = this->track();
    if (!track)
        return;
    const QRectF lane = laneRect(width);
    const double c = std::max(m_timeOffset, 0.0);
    for (const auto& segment : track->segments()) {
        const VNTimeRange r = segment->range();
        double x = (r.location - c) / m_timeScale;
        double w = r.duration / m_timeScale;
        if (x < 0) {
            w += x;
            x = 0;
        }
        w = std::max(0.0, std::min(w, lane.width() - x));
        segment->setRect({ x + lane.x(), lane.y(), w, lane.height() });
    }
}

std::shared_ptr<KRMusicSegment> KRNoteEditViewController::segmentAt(double t) const
{
    const auto track = this->track();
    if (!track)
        return nullptr;
    for (const auto& segment : track->segments()) {
        const VNTimeRange r = segment->range();
        if (t >= r.location && t <= r.end())
            return std::dynamic_pointer_cast<KRMusicSegment>(segment);
    }
    return nullptr;
}

long KRNoteEditViewController::noteAt(const KRMusicSegment& segment, QPointF p, bool lastWins) const
{
    const auto& session = m_model.currentSession();
    if (!session || !segment.notes())
        return -1;
    const VNNoteContainer& notes = *segment.notes();
    const KRSegmentRect f = segment.rect();
    const QRectF frame(f.x, f.y, f.width, f.height);
    const double hidden = std::max(0.0, m_timeOffset - segment.range().location);
    const auto range = rangeOf(notes);
    long found = -1;
    for (std::size_t i = 0; i < notes.noteCount(); ++i) {
        const QRectF r = KRMusicSegmentDrawer::noteRect(*notes.noteAtIndex(i), range, frame, hidden, m_timeScale,
            session->tempo(), session->quantization(), signatureOf(session.get()), segment.range().duration);
        if (r.isNull())
            break;
        if (r.contains(p)) {
            found = long(i);
            if (!lastWins)
                break;
        }
    }
    return found;
}

void KRNoteEditViewController::viewWasTapped(QPointF p)
{
    if (m_glView)
        layoutSegments(m_glView->backingWidth());
    const double t = p.x() * m_timeScale + m_timeOffset;
    const auto segment = segmentAt(t);
    if (!segment || !segment->notes())
        return;
    const long hit = noteAt(*segment, p, false);
    if (hit >= 0) {
        VNNoteContainer& notes = *segment->notes();
        notes.removeNoteAtIndex(std::size_t(hit));
        if (notes.selecteNoteIndex() == hit)
            notes.setSelecteNoteIndex(-1);
        else if (notes.selecteNoteIndex() > hit)
            notes.setSelecteNoteIndex(notes.selecteNoteIndex() - 1);
    } else {
        addNote(*segment, t, p);
    }
    redrawView();
}

void KRNoteEditViewController::addNote(KRMusicSegment& segment, double t, QPointF p)
{
    const auto& session = m_model.currentSession();
    const KRSegmentRect f = segment.rect();
    // Above or below the lane there is no pitch row to put a note in.
    if (!session || !(session->tempo() > 0) || f.height <= 0 || p.y() < f.y || p.y() >= f.y + f.height)
        return;
    VNNoteContainer& notes = *segment.notes();
    const auto range = rangeOf(notes);
    const double a = (t - segment.range().location) * session->tempo() / 60;
    VNNoteInfo note {};
    note.beat = int32_t(a);
    note.tick = int32_t(std::lround((a - note.beat) * kVNTicksPerBeat));
    note.duration = kNoteDuration;
    const int pitch = range.min + int(range.rows() * (f.y + f.height - p.y()) / f.height);
    note.note = uint8_t(std::clamp(pitch, std::max(range.min, 0), std::min(range.max - 1, 127)));
    note.velocity = 127;
    // After the last note that starts before the tap: the list stays in start order.
    std::size_t index = 0;
    for (std::size_t i = 0; i < notes.noteCount(); ++i) {
        const VNNoteInfo& n = *notes.noteAtIndex(i);
        if (n.beat + n.tick / double(kVNTicksPerBeat) < a)
            index = i + 1;
    }
    // A note the segment's file could not hold is refused; the selection stays put.
    if (!notes.insertNote(note, index))
        return;
    if (notes.selecteNoteIndex() >= long(index))
        notes.setSelecteNoteIndex(notes.selecteNoteIndex() + 1);
}

void KRNoteEditViewController::viewWasPressedForAWhile(QPointF p)
{
    if (m_glView)
        layoutSegments(m_glView->backingWidth());
    const auto segment = segmentAt(p.x() * m_timeScale + m_timeOffset);
    if (!segment || !segment->notes())
        return;
    const long hit = noteAt(*segment, p, true);
    if (hit >= 0) {
        segment->notes()->setSelecteNoteIndex(int32_t(hit));
        redrawView();
    }
}

void KRNoteEditViewController::deleteSelectedNote()
{
    const auto track = this->track();
    if (!track)
        return;
    for (const auto& s : track->segments()) {
        const auto segment = std::dynamic_pointer_cast<KRMusicSegment>(s);
        if (!segment || !segment->notes())
            continue;
        VNNoteContainer& notes = *segment->notes();
        const long index = notes.selecteNoteIndex();
        // The index is the editor's own bookkeeping: a stale one removes nothing.
        if (index >= 0 && std::size_t(index) < notes.noteCount()) {
            notes.removeNoteAtIndex(std::size_t(index));
            notes.setSelecteNoteIndex(-1);
            redrawView();
            return;
        }
    }
}

bool KRNoteEditViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Asked while the view loads too: the root is the GL view's parent, never view() here.
    if (event->type() == QEvent::Resize && m_glView && watched == m_glView->parentWidget())
        m_glView->setGeometry(m_glView->parentWidget()->rect());
    return VNViewController::eventFilter(watched, event);
}

void KRNoteEditViewController::openGLViewDidChangeScaleFactor(KROpenGLView*, double factor)
{
    KRNoteEditRulerHeight = 48 * factor;
    KRNoteEditLaneHeight = 222 * factor;
    KRNoteEditTopMargin = 46;
    m_font = VNOpenGLFont::fontWithName("Helvetica", std::ceil(12 * factor * 5 / 6));
}

void KRNoteEditViewController::openGLViewRenderContent(KROpenGLView* view, const QRectF&)
{
    KRGLFunctions& gl = krgl();
    const auto& session = m_model.currentSession();
    const KRRulerBand band { *m_timeRuler, *m_frameRuler, *m_beatRuler };
    band.followSession(session.get());
    view->beginDraw();
    KRGLClearWithColor(KRGLColor::fromQColor(kBackgroundColor));
    KRGLBeginBatch();
    const double W = view->backingWidth();
    gl.Enable(GL_BLEND);
    gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl.Disable(GL_TEXTURE_2D);

    const QRectF lane = laneRect(W);
    KRGLSetColor(KRGLColor::grey(0.333f), 4);
    KRGLFillRect(lane.x(), lane.y(), lane.width(), lane.height());
    if (const auto track = this->track()) {
        layoutSegments(W);
        const KRColor colour = trackColor(*track);
        const KRGLColor noteColour = KRGLColor::rgba(float(colour.red), float(colour.green), float(colour.blue));
        const auto& segments = track->segments();
        for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
            const auto segment = std::dynamic_pointer_cast<KRMusicSegment>(*it);
            const KRSegmentRect f = (*it)->rect();
            if (!segment || f.width <= 0)
                continue;
            const KRColor mixed = KRColor::colorByMixing(colour, KRColor { 0.333, 0.333, 0.333, 1 }, 0.25);
            KRGLSetColor(KRGLColor::rgba(float(mixed.red), float(mixed.green), float(mixed.blue)), 4);
            KRGLFillRect(f.x, f.y, f.width, f.height);
            // Made every frame from the session's values of the moment: the roll never shows
            // a tempo, quantization or pitch range other than the one taps are tested against.
            KRMusicSegmentDrawer drawer(segment, session->tempo(), session->quantization(), signatureOf(session.get()));
            drawer.setNoteColor(segment->muted() ? KRGLColor::grey(0.333f) : noteColour);
            drawer.setOffset(std::max(0.0, m_timeOffset - segment->range().location));
            drawer.setZoom(m_timeScale);
            KRGLSetColor(segment->muted() ? KRGLColor::grey(0.333f) : noteColour, 4);
            if (segment->notes() && segment->notes()->noteCount() > 0)
                drawer.renderFrame(QRectF(f.x, f.y, f.width, f.height), view);
            KRGLSetColor(KRGLColor::grey(0.25f), 2);
            KRGLDrawLine(f.x, f.y, f.x, f.y + f.height);
            KRGLDrawLine(f.x + f.width, f.y, f.x + f.width, f.y + f.height);
        }
    }

    band.draw(KRNoteEditTopMargin, KRNoteEditRulerHeight, W, m_font, view);
    KRGLEndBatch();
    view->endDraw();
}
