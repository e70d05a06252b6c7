/*
 * Edits the selected segment by dragging. A pan that starts on the segment's rectangle trims it,
 * moves it or changes a fade, depending on the handle under it. The segment is drawn outlined with
 * its fades, handles and an information line, plus dimension arrows while dragging. The
 * recognizer's gate first decides whether the drag belongs to the segment or to an automation
 * mark; viewDidPan then calls beginDrag once, updateDrag on each change and endDrag on release or
 * cancel. updateDrag always works from the originals that beginDrag recorded plus the total
 * translation.
 */
#include "KRWaveViewSegmentEditor.h"

#include "KRGLDrawing.h"
#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRWaveViewAutomationPolicy.h"
#include "KRWaveViewController.h"
#include "KRWaveViewGestureRecognizers.h"
#include "Texture2D.h"
#include "VNGestureArena.h"
#include "VNImage.h"
#include "VNOpenGLFont.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace {

// First in line among the drags: its gate decides before the other instruments see the drag.
constexpr int kSegmentEditorPriority = 0;

const KRGLColor& outlineColor()
{
    static const KRGLColor color = KRGLColor::rgba(44 / 255.f, 93 / 255.f, 205 / 255.f, 0.8f);
    return color;
}

const KRGLColor kDimensionColor = KRGLColor::rgba(0.6f, 0.4f, 0.2f);
constexpr double kInformationLineHeight = 14;

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

// A handle counts as near inside a square kHandleZone each way, not a circle.
bool near(QPointF a, QPointF b)
{
    return std::fabs(a.x() - b.x()) < KRWaveViewSegmentEditor::kHandleZone
        && std::fabs(a.y() - b.y()) < KRWaveViewSegmentEditor::kHandleZone;
}

double sessionTempo(const KRWaveViewController& c)
{
    const auto& session = c.model().currentSession();
    // Falls back to 120 without a session, so snapping and the grid still have a tempo.
    return session ? session->tempo() : 120;
}

QString tr(const char* text) { return QCoreApplication::translate("KRWaveViewSegmentEditor", text); }

} // namespace

void KRDrawArrowHead(double x0, double y0, double x1, double)
{
    // The head is at most 9 pixels long and shorter than half the span, so two heads facing each
    // other on a short line stay apart; the tip is at x0, and the fourth argument is not read.
    const double length = std::min(std::fabs(x1 - x0) / 2 - 1, 9.0);
    const double base = x1 > x0 ? x0 + length : x0 - length;
    KRGLFillTriangle(x0, y0, base, y0 - 4, base, y0 + 4);
}

KRWaveViewSegmentEditor::KRWaveViewSegmentEditor(KRWaveViewController* controller)
    : KRWaveViewInstrument(controller)
    , m_panRecognizer(
          std::make_unique<KRWaveViewPanGestureRecognizer>([this](VNGestureRecognizer& r) { viewDidPan(r); }))
{
    m_panRecognizer->setPriority(kSegmentEditorPriority);
    m_panRecognizer->shouldBegin = [this](VNGestureRecognizer& r) {
        auto& pan = static_cast<KRWaveViewPanGestureRecognizer&>(r);
        // Judges the point the drag started from: the current location minus the total
        // translation.
        return gestureRecognizerShouldBegin(pan.locationInView(nullptr) - pan.translationInView(nullptr));
    };
    if (KROpenGLView* view = waveView())
        VNGestureArena::forView(view)->addGestureRecognizer(m_panRecognizer.get());
}

KRWaveViewSegmentEditor::~KRWaveViewSegmentEditor()
{
    m_panRecognizer.reset();
    // The texture's OpenGL object belongs to the view's context.
    if (KROpenGLView* view = waveView())
        view->setGLFocus();
    m_knobTexture.reset();
    m_font.reset();
}

bool KRWaveViewSegmentEditor::gestureRecognizerShouldBegin(QPointF p) const
{
    const auto segment = this->segment();
    const auto track = this->track();
    if (!segment || !track)
        return false;
    const QRectF r = waveController()->rectForSegment(*segment, *track);
    // The rectangle grown by kHandleZone on every side, so handles on its edges can be caught from
    // just outside.
    const bool inside = r.x() - kHandleZone <= p.x() && p.x() <= r.right() + kHandleZone && r.y() - kHandleZone <= p.y()
        && p.y() <= r.bottom() + kHandleZone;
    if (!inside)
        return false;
    const KRWaveViewAutomationPolicy policy(waveController());
    const auto mark = policy.markAtLocation(p);
    if (!mark)
        return true;
    // A mark within reach is the mark's to drag, unless a handle lies nearer; on a tie the
    // knob, drawn over the mark, wins.
    const PanMode mode = handleAt(p);
    // Example: a press 5 px from the trim-end handle and 8 px from a mark goes to the segment; a
    // press in the body (Move) with a mark in reach is refused.
    return mode != Move && distance(p, handleLocation(mode)) <= distance(p, policy.locationOfMark(*mark));
}

QPointF KRWaveViewSegmentEditor::handleLocation(PanMode mode) const
{
    const auto segment = this->segment();
    const auto track = this->track();
    if (!segment || !track)
        return {};
    const QRectF r = waveController()->rectForSegment(*segment, *track);
    const double ts = waveController()->timeScale();
    switch (mode) {
    case FadeIn:
        // Fade handles sit on the top edge, one fade length in from each end; trim handles sit on
        // the bottom corners.
        return { r.x() + segment->fadeInInterval() / ts, r.y() };
    case FadeOut:
        return { r.right() - segment->fadeOutInterval() / ts, r.y() };
    case TrimStart:
        return r.bottomLeft();
    case TrimEnd:
        return r.bottomRight();
    default:
        return r.center();
    }
}

KRWaveViewSegmentEditor::PanMode KRWaveViewSegmentEditor::handleAt(QPointF location) const
{
    if (!segment() || !track())
        return None;
    // Checked in this order, so where two handles overlap (fades meeting, a narrow segment) the
    // earlier one wins; anywhere else the gate let through is a move.
    for (const PanMode mode : { FadeIn, FadeOut, TrimStart, TrimEnd })
        if (near(location, handleLocation(mode)))
            return mode;
    return Move;
}

void KRWaveViewSegmentEditor::viewDidPan(VNGestureRecognizer&)
{
    KRWaveViewPanGestureRecognizer& r = *m_panRecognizer;
    const QPointF location = r.locationInView(nullptr);
    const QPointF translation = r.translationInView(nullptr);
    switch (r.state()) {
    case VNGestureState::Began:
        // Began may already carry a translation, so the drag starts at the touch's origin and is
        // brought up to the current point at once.
        beginDrag(location - translation);
        updateDrag(translation.x(), location.x(), r.numberOfTouches());
        break;
    // A drag taken away (another gesture won, the window lost the pointer) ends where it
    // is, as a release would: the undo step registered at its start takes it back.
    case VNGestureState::Ended:
    case VNGestureState::Cancelled:
        endDrag();
        break;
    default:
        updateDrag(translation.x(), location.x(), r.numberOfTouches());
        break;
    }
    if (KROpenGLView* view = waveView())
        view->setNeedsDisplay();
}

void KRWaveViewSegmentEditor::beginDrag(QPointF location)
{
    const auto segment = this->segment();
    const auto track = this->track();
    // Cleared first, so updateDrag and endDrag ignore a drag that had no segment or track.
    m_dragging = false;
    if (!segment || !track)
        return;
    KRWaveViewController* c = waveController();
    const VNTimeRange range = segment->range();
    m_originalSegmentOffset = range.location;
    m_originalSegmentLength = range.duration;
    m_originalSegmentPhase = segment->phase();
    m_initialPanLocation = location;

    // Chosen once at the start; the mode holds for the whole drag.
    m_panMode = handleAt(location);

    const std::shared_ptr<UndoManager>& undo = c->model().undo().undoManager();
    if (undo) {
        // Each closure captures the values from before the drag, so one undo step restores the
        // whole drag.
        switch (m_panMode) {
        case FadeIn:
            undo->registerUndo(
                c, [c, seconds = segment->fadeInInterval(), segment] { c->undoFadeInChange(seconds, segment); });
            break;
        case FadeOut:
            undo->registerUndo(
                c, [c, seconds = segment->fadeOutInterval(), segment] { c->undoFadeoutChange(seconds, segment); });
            break;
        default:
            // Range and phase together: a start trim moves both.
            undo->registerUndo(c,
                [c, range, phase = segment->phase(), segment] { c->undoSelectedRangeAndPhase(range, phase, segment); });
            break;
        }
        undo->setActionName(m_panMode == FadeIn ? "Fade In"
                : m_panMode == FadeOut          ? "Fade Out"
                : m_panMode == Move             ? "Move Segment"
                                                : "Trim Segment");
    }
    // Set even without an undo manager: the drag still edits, it just cannot be undone.
    m_dragging = true;
}

double KRWaveViewSegmentEditor::snappedStart(double proposed, const KRTrackSegment& edited) const
{
    KRWaveViewController* c = waveController();
    // The threshold in seconds: the snap zone in pixels at the current zoom.
    const double threshold = kSnapZone * c->timeScale();
    const double tempo = sessionTempo(*c);
    if (std::isfinite(tempo) && tempo > 0) {
        // Nearest beat: at 120 BPM, 2.03 s is 4.06 beats, which rounds to 4, i.e. 2.0 s; it is
        // taken when 0.03 s is under the threshold.
        const double beat = std::round(proposed * tempo / 60) * 60 / tempo;
        if (std::fabs(beat - proposed) < threshold)
            return beat;
    }
    const auto& session = c->model().currentSession();
    if (!session)
        return proposed;
    // Otherwise the first start or end of another segment within the threshold, in track and
    // segment order, not the nearest one.
    for (const auto& track : session->tracks())
        for (const auto& other : track->segments()) {
            if (other.get() == &edited)
                continue;
            const VNTimeRange r = other->range();
            if (std::fabs(r.location - proposed) < threshold)
                return r.location;
            if (std::fabs(r.end() - proposed) < threshold)
                return r.end();
        }
    return proposed;
}

void KRWaveViewSegmentEditor::updateDrag(double tx, double px, std::size_t touches)
{
    const auto segment = this->segment();
    const auto track = this->track();
    if (!m_dragging || !segment || !track)
        return;
    KRWaveViewController* c = waveController();
    const double ts = c->timeScale();
    // Every case works from the originals and the whole translation, so repeated calls don't add
    // up error.
    const double S0 = m_originalSegmentOffset;
    const double L0 = m_originalSegmentLength;
    switch (m_panMode) {
    case TrimStart: {
        // Example: start 2 s, length 3 s, 100 px at 0.01 s/px: a delta of 1 gives range [3, 2] and
        // moves the phase by 1 with it; at 500 px the length stops at 0 and the start at 5, the
        // original end.
        double delta = tx * ts;
        double length = L0 - delta;
        if (length < 0) {
            length = 0;
            delta = L0;
        }
        segment->setRange({ S0 + delta, length });
        segment->setPhase(m_originalSegmentPhase + delta);
        break;
    }
    case TrimEnd:
        segment->setRange({ segment->range().location, std::max(L0 + tx * ts, 0.0) });
        break;
    case Move: {
        const double proposed = S0 + tx * ts;
        const double start = touches == 1 ? snappedStart(proposed, *segment) : proposed;
        segment->setRange({ start, segment->range().duration });
        break;
    }
    case FadeIn: {
        const QRectF r = c->rectForSegment(*segment, *track);
        const double room = segment->range().duration - segment->fadeOutInterval();
        // The pointer's distance from the left edge in seconds, kept between 0 and what the
        // fade-out leaves; the outer max holds it at 0 when the fade-out already fills the
        // segment.
        segment->setFadeInInterval(std::max(0.0, std::min(std::max((px - r.x()) * ts, 0.0), room)));
        break;
    }
    case FadeOut: {
        const QRectF r = c->rectForSegment(*segment, *track);
        const double room = segment->range().duration - segment->fadeInInterval();
        // Mirror of the fade-in, measured from the right edge.
        segment->setFadeOutInterval(std::max(0.0, std::min(std::max((r.right() - px) * ts, 0.0), room)));
        break;
    }
    default:
        return;
    }
    // The selection follows the segment's range; fades leave it alone.
    if (m_panMode == TrimStart || m_panMode == TrimEnd || m_panMode == Move)
        c->setSelectedRange(segment->range());
}

void KRWaveViewSegmentEditor::endDrag()
{
    const auto segment = this->segment();
    const auto track = this->track();
    // Read and cleared before the checks, so a second end does nothing.
    const bool dragging = m_dragging;
    m_dragging = false;
    if (!dragging || !segment || !track)
        return;
    KRWaveViewController* c = waveController();
    if (track->type() == KRTrackTypeMusic) {
        const VNTimeRange range = segment->range();
        // On release, music tracks move their start down onto a four-beat bar, replacing any finer
        // snap from the drag.
        segment->setRange({ fourBeatGridStart(range.location, sessionTempo(*c)), range.duration });
        c->setSelectedRange(segment->range());
    }
    c->redrawView();
}

double KRWaveViewSegmentEditor::fourBeatGridStart(double start, double tempo)
{
    // A tempo that is NaN, infinite or not above 0 leaves the start as it is.
    if (!(std::isfinite(tempo) && tempo > 0))
        return start;
    // Example at 120 BPM: 5.3 s is 10.6 beats, truncated to 10, less 10 mod 4 = 2 gives 8 beats,
    // 4.0 s; truncation and fmod both go toward zero, so -1.3 s lands on 0.
    double beats = std::trunc(start * tempo / 60);
    beats -= std::fmod(beats, 4.0);
    return beats * 60 / tempo;
}

QString KRWaveViewSegmentEditor::informationLine() const
{
    const auto segment = this->segment();
    if (!segment)
        return {};
    const VNTimeRange r = segment->range();
    const auto f = [](double v) { return QString::number(v, 'f', 3); };
    // Each value is shown in seconds to three decimals; Muted is appended only when it applies.
    QString line = tr("Range: [%1, %2], Phase: %3, Fade-In: %4, Fade-Out: %5")
                       .arg(f(r.location), f(r.duration), f(segment->phase()), f(segment->fadeInInterval()),
                           f(segment->fadeOutInterval()));
    if (segment->muted())
        line += QStringLiteral(", %1").arg(tr("Muted"));
    return line;
}

QRectF KRWaveViewSegmentEditor::informationLineRect(const QRectF& frame, double textWidth) const
{
    KRWaveViewController* c = waveController();
    const double s = scaleFactor();
    const double height = kInformationLineHeight * s;
    // Where lanes are drawn: from time 0 (while the view is pulled before it) to the right edge.
    const double left = std::max(0.0, -c->timeOffset() / c->timeScale());
    const double right = c->glView() ? c->glView()->backingWidth() : frame.right();
    // Over the segment's start; a start out of view leaves it at the view's edge, and a line
    // that would run past the right edge moves left as far as the left edge allows.
    double x = std::max(frame.x(), left) + 12 * s;
    // Example: right 1000, text 400, segment at 800: 812 becomes 600; the left bound then wins
    // over a text too wide to fit.
    x = std::max(std::min(x, right - textWidth), left);
    // Above the segment, unless the rulers cover that (the first lane): then inside it, below
    // the lane's title.
    double y = frame.y() - height;
    if (y < c->lanesTop())
        y = c->lanesTop() + height;
    return QRectF(x, y, std::max(right - x, 0.0), height);
}

double KRWaveViewSegmentEditor::scaleFactor() const
{
    const KROpenGLView* view = waveController()->glView();
    return view && view->contentScaleFactor() > 0 ? view->contentScaleFactor() : 1;
}

void KRWaveViewSegmentEditor::openGLViewRenderContent(KROpenGLView*)
{
    const auto segment = this->segment();
    const auto track = this->track();
    if (!segment || !track)
        return;
    KRWaveViewController* c = waveController();
    const double ts = c->timeScale();
    const QRectF r = c->rectForSegment(*segment, *track);
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    const double fadeIn = segment->fadeInInterval() / ts;
    const double fadeOut = segment->fadeOutInterval() / ts;
    // Made at the first frame, inside the view's context; the text as large as the lanes' titles
    // on a screen of any scale.
    if (const double size = std::ceil(12 * scaleFactor()); !m_font || m_font->size() != size) {
        if (!m_font) {
            const VNImage knob = VNImage::named("kb-drag-dot.png");
            if (!knob.isNull())
                m_knobTexture = Texture2D::fromImage(knob.image());
        }
        m_font = VNOpenGLFont::fontWithName("Helvetica", size);
    }

    KRGLSetColor(KRGLColor::rgba(0, 0, 0, 0.2f), 3);
    // Darkens the corner triangles cut off by each fade's line from its handle down to the bottom
    // corner.
    KRGLFillTriangle(x, y, x + fadeIn, y, x, r.bottom());
    KRGLFillTriangle(r.right() - fadeOut, y, r.right(), y, r.right(), r.bottom());

    KRGLSetColor(outlineColor(), 96);
    KRGLStrokeRect(x, y, w, h);

    if (m_knobTexture) {
        // The same four points handleLocation gives, so the knobs sit where presses catch them.
        for (QPointF handle : { QPointF(x + fadeIn, y), QPointF(r.right() - fadeOut, y), QPointF(x, r.bottom()),
                 QPointF(r.right(), r.bottom()) })
            m_knobTexture->drawAtPoint(handle);
    }

    if (m_font) {
        KRGLSetColor(KRGLColor::grey(1, 0.9f), 6);
        const QString line = informationLine();
        m_font->drawString(line, informationLineRect(r, m_font->sizeOfString(line).width()));
    }

    if (m_panRecognizer->state() != VNGestureState::Changed)
        return;
    const double yd = y + 0.8 * h;
    const auto label = [](double seconds) { return QStringLiteral("%1sec").arg(QString::number(seconds, 'f', 3)); };
    if (m_panMode == TrimStart || m_panMode == TrimEnd) {
        KRGLSetColor(kDimensionColor, 96);
        KRGLDrawLine(x, yd, r.right(), yd);
        KRDrawArrowHead(x, yd, r.right(), yd);
        KRDrawArrowHead(r.right(), yd, x, yd);
        if (m_font) {
            KRGLSetColor(KRGLColor::grey(1, 0.9f), 6);
            m_font->drawString(label(segment->range().duration), QRectF(x + 12, yd, w - 12, 12));
        }
    } else if (m_panMode == Move) {
        // The x of the original start at the current scroll, showing how far the segment has
        // moved.
        const double x0 = (m_originalSegmentOffset - c->timeOffset()) / ts;
        KRGLSetColor(kDimensionColor, 96);
        KRGLDrawLine(x0, y, x0, r.bottom());
        KRGLDrawLine(x0, yd, x, yd);
        KRDrawArrowHead(x0, yd, x, yd);
        KRDrawArrowHead(x, yd, x0, yd);
        if (m_font) {
            KRGLSetColor(KRGLColor::grey(1, 0.9f), 6);
            // The label is the signed shift in seconds, placed right of whichever of the two
            // starts is further left.
            m_font->drawString(label(segment->range().location - m_originalSegmentOffset),
                QRectF(std::min(x0, x) + 12, yd, std::max(std::fabs(x0 - x) - 12, 0.0), 12));
        }
    }
}
