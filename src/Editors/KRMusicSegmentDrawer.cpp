#include "KRMusicSegmentDrawer.h"

#include "KRGLDrawing.h"
#include "KRMusicSegment.h"
#include "VNNoteContainer.h"

#include <algorithm>
#include <cmath>

namespace {

int clampedNote(const VNNoteInfo& note) { return std::min<int>(note.note, 127); }

} // namespace

KRMusicSegmentDrawer::KRMusicSegmentDrawer(
    std::weak_ptr<KRMusicSegment> segment, double tempo, uint32_t quantization, KRTimeSignature timeSignature)
    : m_segment(std::move(segment))
    , m_tempo(tempo)
    , m_quantization(quantization)
    , m_timeSignature(timeSignature)
{
}

void KRMusicSegmentDrawer::followSession(const KRSoundSession& session)
{
    m_tempo = session.tempo();
    m_quantization = session.quantization();
    m_timeSignature = session.timeSignature();
}

void KRMusicSegmentDrawer::noticeChanges(const KRSoundSession* session)
{
    if (session)
        followSession(*session);
    if (m_drawn.valid && !drawsAsDrawn()) {
        m_drawn.valid = false;
        drawingChanged();
    }
}

bool KRMusicSegmentDrawer::drawsAsDrawn() const
{
    const std::shared_ptr<KRMusicSegment> segment = m_segment.lock();
    const VNNoteContainer* notes = segment ? segment->notes().get() : nullptr;
    if (notes != m_drawn.container || m_tempo != m_drawn.tempo || m_quantization != m_drawn.quantization
        || !(m_timeSignature == m_drawn.timeSignature))
        return false;
    return !notes
        || (notes->notes() == m_drawn.notes
            && (m_showsSelectedNote ? long(notes->selecteNoteIndex()) : -1L) == m_drawn.selected);
}

KRMusicSegmentDrawer::PitchRange KRMusicSegmentDrawer::pitchRange(const VNNoteList& notes)
{
    const std::size_t count = notes.noteCount();
    if (count == 0)
        return {};
    int lowest = 127;
    int highest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int n = clampedNote(*notes.noteAtIndex(i));
        lowest = std::min(lowest, n);
        highest = std::max(highest, n);
    }
    return { lowest / 12 * 12, highest / 12 * 12 + 12 };
}

double KRMusicSegmentDrawer::noteStart(
    const VNNoteInfo& note, double tempo, uint32_t quantization, KRTimeSignature signature)
{
    double start = (note.beat + note.tick / double(kVNTicksPerBeat)) * 60 / tempo;
    if (quantization != 0) {
        const double grid = signature.duration * 60 / (tempo * quantization);
        // A time signature of duration 0 (or a broken tempo) leaves no grid to round to.
        if (grid > 0 && std::isfinite(grid))
            start = std::round(start / grid) * grid;
    }
    return start;
}

double KRMusicSegmentDrawer::noteLength(const VNNoteInfo& note, double tempo)
{
    const double length = note.duration / double(kVNTicksPerBeat) * 60 / tempo;
    return length < 0.0001 ? 0.1 : length;
}

void KRMusicSegmentDrawer::renderFrame(const QRectF& frame, KROpenGLView*)
{
    const std::shared_ptr<KRMusicSegment> segment = m_segment.lock();
    // Recorded before anything can return: an empty roll is drawn from something too.
    m_drawn.valid = true;
    m_drawn.container = segment ? segment->notes().get() : nullptr;
    m_drawn.tempo = m_tempo;
    m_drawn.quantization = m_quantization;
    m_drawn.timeSignature = m_timeSignature;
    if (m_drawn.container) {
        m_drawn.notes = m_drawn.container->notes();
        m_drawn.selected = m_showsSelectedNote ? long(m_drawn.container->selecteNoteIndex()) : -1L;
    } else {
        m_drawn.notes.clear();
        m_drawn.selected = -1;
    }
    if (!segment || !segment->notes() || !(m_tempo > 0) || !std::isfinite(m_tempo) || !(zoom() > 0))
        return;
    const VNNoteContainer& notes = *segment->notes();
    const PitchRange range = pitchRange(notes);
    const int n = range.rows();
    if (n <= 0)
        return;
    const double x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    const double r = h / n;

    if (n >= 2) {
        const int step = r >= 6 ? 1 : int(std::ceil(6 / r));
        float current = 1.0f;
        for (int o = 1; o < n; o += step) {
            const float width = o % 12 == 0 ? 2.0f : 1.0f;
            if (width != current)
                KRGLSetLineWidth(current = width);
            KRGLDrawLine(x, y + o * r, x + w, y + o * r);
        }
        if (current != 1.0f)
            KRGLSetLineWidth(1.0f);
    }

    const double duration = segment->range().duration;
    const long selected = m_showsSelectedNote ? notes.selecteNoteIndex() : -1;
    // The caller's colour, which the selected note leaves for its outline and fill.
    const float* caller = KRGLColorArray();
    const KRGLColor noteColor = KRGLColor::rgba(caller[0], caller[1], caller[2], caller[3]);
    for (std::size_t i = 0; i < notes.noteCount(); ++i) {
        const QRectF box = noteRect(
            *notes.noteAtIndex(i), range, frame, offset(), zoom(), m_tempo, m_quantization, m_timeSignature, duration);
        // Notes are kept in start order: the first past the end ends the drawable ones.
        if (box.isNull())
            break;
        if (long(i) != selected) {
            KRGLFillRect(box.x(), box.y(), box.width(), box.height());
            continue;
        }
        KRGLSetColor(KRGLColor::grey(0.25f), 2);
        KRGLDrawLine(box.left(), box.top(), box.left(), box.bottom());
        KRGLDrawLine(box.left() + box.width(), box.top(), box.left() + box.width(), box.bottom());
        KRGLColor half = noteColor;
        half.components[3] = 0.5f;
        KRGLSetColor(half, 4);
        KRGLFillRect(box.x(), box.y(), box.width(), box.height());
        KRGLSetColor(noteColor, 4);
    }
}

QRectF KRMusicSegmentDrawer::noteRect(const VNNoteInfo& note, const PitchRange& range, const QRectF& frame,
    double offset, double zoom, double tempo, uint32_t quantization, KRTimeSignature signature, double segmentDuration)
{
    const int n = range.rows();
    const double start = noteStart(note, tempo, quantization, signature);
    if (n <= 0 || !(start < segmentDuration))
        return {};
    const double x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    const double left = x + (start - offset) / zoom;
    const double top = y + h - h * (clampedNote(note) - range.min + 1) / n;
    const double width = std::min(noteLength(note, tempo) / zoom, x + w - left);
    // Never null for a drawable note, so the caller tells "past the end" apart.
    return QRectF(left, top, std::max(width, 1e-9), h / n);
}
