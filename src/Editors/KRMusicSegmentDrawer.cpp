/*
 * Draws a segment's notes as a piano roll. pitchRange picks the rows, noteStart and noteLength
 * turn beats and ticks into seconds, and noteRect places each bar in the frame; the note editor
 * hit-tests with that same rectangle. renderFrame first records in m_drawn what it draws from,
 * then draws key shading, row lines, notes and pitch names in that order, so each later layer sits
 * on top. noticeChanges uses drawsAsDrawn to compare the current segment and session values with
 * that record, and counts at most one drawing change between two frames.
 */
#include "KRMusicSegmentDrawer.h"

#include "KRGLDrawing.h"
#include "KRMusicSegment.h"
#include "VNNoteContainer.h"
#include "VNOpenGLFont.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Note numbers above 127 count as 127, so every note falls inside the 0..127 rows and name table.
int clampedNote(const VNNoteInfo& note) { return std::min<int>(note.note, 127); }

// Used only in the note editor's roll (m_drawsKeys): the dark outline of each ordinary note and
// the colour of the row lines.
const KRGLColor kNoteOutline = KRGLColor::rgba(0.08f, 0.08f, 0.1f, 0.9f);
const KRGLColor kRowLine = KRGLColor::rgba(0, 0, 0, 0.35f);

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
    // Only a valid record is compared. Once a change has been counted, later changes count nothing
    // until renderFrame records again and sets valid.
    if (m_drawn.valid && !drawsAsDrawn()) {
        m_drawn.valid = false;
        drawingChanged();
    }
}

bool KRMusicSegmentDrawer::drawsAsDrawn() const
{
    // True when the container pointer, tempo, quantization and time signature all equal the
    // recorded ones; with a container, its notes must also equal the copy and the shown selection
    // must match. A segment that is gone, with none recorded, compares equal.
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
    // Example: notes 59 and 67 give lowest 59 and highest 67, so the range is {48, 72}, 24 rows;
    // notes 60 and 67 alone give {60, 72}, 12 rows.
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
    // Example: beat 2 plus half of kVNTicksPerBeat in ticks is 2.5 beats, which at tempo 120 is
    // 1.25 s.
    double start = (note.beat + note.tick / double(kVNTicksPerBeat)) * 60 / tempo;
    if (quantization != 0) {
        // Example: duration 4, tempo 120 and quantization 16 give a grid of 240 / 1920 = 0.125 s,
        // so 1.25 s stays 1.25 and 1.3 s rounds to 1.25.
        const double grid = signature.duration * 60 / (tempo * quantization);
        // A time signature of duration 0 (or a broken tempo) leaves no grid to round to.
        if (grid > 0 && std::isfinite(grid))
            start = std::round(start / grid) * grid;
    }
    return start;
}

double KRMusicSegmentDrawer::noteLength(const VNNoteInfo& note, double tempo)
{
    // Ticks to seconds: kVNTicksPerBeat ticks at tempo 120 last 0.5 s. A zero or negative duration
    // still gets a visible 0.1 s bar.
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
        // -1 when the selection is not shown, the same value drawsAsDrawn compares against.
        m_drawn.selected = m_showsSelectedNote ? long(m_drawn.container->selecteNoteIndex()) : -1L;
    } else {
        m_drawn.notes.clear();
        m_drawn.selected = -1;
    }
    // noteStart and noteRect divide by the tempo and the zoom, so both must be positive and
    // finite; a NaN fails the > 0 test too.
    if (!segment || !segment->notes() || !(m_tempo > 0) || !std::isfinite(m_tempo) || !(zoom() > 0))
        return;
    const VNNoteContainer& notes = *segment->notes();
    const PitchRange range = pitchRange(notes);
    const int n = range.rows();
    // A segment without notes gets the default range, which has no rows.
    if (n <= 0)
        return;
    const double x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    // Row height in pixels; rows are counted from the bottom of the frame, lowest pitch first.
    const double r = h / n;
    // The caller's colour, which the selected note leaves for its outline and fill.
    const float* caller = KRGLColorArray();
    const KRGLColor noteColor = KRGLColor::rgba(caller[0], caller[1], caller[2], caller[3]);
    if (m_drawsKeys) {
        drawKeyShading(range, frame);
        // drawKeyShading leaves its own colour set, so the caller's colour is restored for what
        // follows.
        KRGLSetColor(noteColor, 6);
    }

    if (n >= 2) {
        // Dark in the note editor's roll, so the notes are the brightest thing in it.
        if (m_drawsKeys)
            KRGLSetColor(kRowLine, 6);
        // Keeps drawn lines at least about 6 px apart: with r = 2, step is 3 and every third row
        // line is drawn.
        const int step = r >= 6 ? 1 : int(std::ceil(6 / r));
        float current = 1.0f;
        for (int o = 1; o < n; o += step) {
            // range.max is a multiple of 12, so a line o rows below the top with o % 12 == 0 lies
            // on an octave boundary and is drawn twice as thick.
            const float width = o % 12 == 0 ? 2.0f : 1.0f;
            // The width changes only when it differs, and is reset to 1 after the loop for later
            // drawing.
            if (width != current)
                KRGLSetLineWidth(current = width);
            KRGLDrawLine(x, y + o * r, x + w, y + o * r);
        }
        if (current != 1.0f)
            KRGLSetLineWidth(1.0f);
        if (m_drawsKeys)
            KRGLSetColor(noteColor, 6);
    }

    const double duration = segment->range().duration;
    // -1 matches no index, so with the selection hidden every note takes the ordinary branch.
    const long selected = m_showsSelectedNote ? notes.selecteNoteIndex() : -1;
    for (std::size_t i = 0; i < notes.noteCount(); ++i) {
        const QRectF box = noteRect(
            *notes.noteAtIndex(i), range, frame, offset(), zoom(), m_tempo, m_quantization, m_timeSignature, duration);
        // Notes are kept in start order: the first past the end ends the drawable ones.
        if (box.isNull())
            break;
        if (long(i) != selected) {
            KRGLFillRect(box.x(), box.y(), box.width(), box.height());
            if (m_drawsKeys) {
                KRGLSetColor(kNoteOutline, 8);
                KRGLStrokeRect(box.x(), box.y(), box.width(), box.height());
                KRGLSetColor(noteColor, 6);
            }
            continue;
        }
        // The selected note: grey lines at its start and end edges, then a fill of the caller's
        // colour at alpha 0.5, and the caller's colour again for the next notes.
        KRGLSetColor(KRGLColor::grey(0.25f), 2);
        KRGLDrawLine(box.left(), box.top(), box.left(), box.bottom());
        KRGLDrawLine(box.left() + box.width(), box.top(), box.left() + box.width(), box.bottom());
        KRGLColor half = noteColor;
        half.components[3] = 0.5f;
        KRGLSetColor(half, 4);
        KRGLFillRect(box.x(), box.y(), box.width(), box.height());
        KRGLSetColor(noteColor, 4);
    }
    if (m_drawsKeys) {
        // Names come last so they sit over the notes.
        drawPitchNames(range, frame);
        KRGLSetColor(noteColor, 6);
    }
}

namespace {

bool blackKey(int note)
{
    // Pitch classes counted from C; 1, 3, 6, 8 and 10 are the sharps.
    const int pitchClass = note % 12;
    return pitchClass == 1 || pitchClass == 3 || pitchClass == 6 || pitchClass == 8 || pitchClass == 10;
}

} // namespace

const char* KRMusicSegmentDrawer::pitchName(int note)
{
    // Made once: frames name rows without allocating.
    static const std::array<std::array<char, 8>, 128> table = [] {
        static const char* const names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
        std::array<std::array<char, 8>, 128> t {};
        for (int n = 0; n < 128; ++n) {
            // Octaves run from -1 to 9: one digit, after a minus sign for the lowest.
            const int octave = n / 12 - 1;
            std::string name = std::string(names[n % 12]) + (octave < 0 ? "-" : "") + char('0' + std::abs(octave));
            std::copy(name.begin(), name.end(), t[std::size_t(n)].begin());
        }
        return t;
    }();
    // Any out-of-range note reads the name of the nearest end, 0 or 127.
    return table[std::size_t(std::clamp(note, 0, 127))].data();
}

void KRMusicSegmentDrawer::drawKeyShading(const PitchRange& range, const QRectF& frame) const
{
    const double r = frame.height() / range.rows();
    KRGLSetColor(KRGLColor::rgba(0, 0, 0, 0.22f), 4);
    for (int note = range.min; note < range.max; ++note)
        if (blackKey(note))
            KRGLFillRect(frame.x(), frame.bottom() - (note - range.min + 1) * r, frame.width(), r);
}

void KRMusicSegmentDrawer::drawPitchNames(const PitchRange& range, const QRectF& frame) const
{
    const std::shared_ptr<VNOpenGLFont>& font = this->font();
    if (!font || rendersWireFrameOnly())
        return;
    const double r = frame.height() / range.rows();
    const double text = font->size();
    // Every row's name while it fits its row; else each octave's C, while the octaves leave room.
    const bool everyRow = r >= text + 2;
    // Example with a 12 px font: every row is named once r >= 14, each C only while 12 r >= 24, so
    // rows under 2 px get no names.
    if (!everyRow && 12 * r < 2 * text)
        return;
    KRGLSetColor(KRGLColor::grey(1, 0.85f), 6);
    for (int note = range.min; note < range.max; ++note) {
        if (!everyRow && note % 12 != 0)
            continue;
        const double rowTop = frame.bottom() - (note - range.min + 1) * r;
        // A name that fits is centred in its row. Otherwise each C's name ends 1 px above the
        // bottom of its row and reaches up into the rows above.
        const double y = everyRow ? rowTop + (r - text) / 2 : rowTop + r - text - 1;
        font->drawUtf8(pitchName(note), QRectF(frame.x() + 3, std::round(y), 0, 0));
    }
}

QRectF KRMusicSegmentDrawer::noteRect(const VNNoteInfo& note, const PitchRange& range, const QRectF& frame,
    double offset, double zoom, double tempo, uint32_t quantization, KRTimeSignature signature, double segmentDuration)
{
    const int n = range.rows();
    const double start = noteStart(note, tempo, quantization, signature);
    // The negated test also rejects a NaN start.
    if (n <= 0 || !(start < segmentDuration))
        return {};
    const double x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    const double left = x + (start - offset) / zoom;
    // Example: a 120 px high frame with range 48..72 (24 rows) puts note 60 at top 120 - 120 * 13
    // / 24 = 55, with a height of 5.
    const double top = y + h - h * (clampedNote(note) - range.min + 1) / n;
    // The bar is cut at the frame's right edge; at zoom 0.01 s per pixel a 0.5 s note is 50 px
    // wide.
    const double width = std::min(noteLength(note, tempo) / zoom, x + w - left);
    // Never null for a drawable note, so the caller tells "past the end" apart.
    return QRectF(left, top, std::max(width, 1e-9), h / n);
}
