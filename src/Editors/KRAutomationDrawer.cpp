/*
 * Draws each automation parameter of the bus as a polyline through its marks with a dot on each,
 * coloured by a fixed table of parameter names. Marks left of the frame are skipped, drawing stops
 * after the first mark at or past the right edge, and the last value drawn is held flat to that
 * edge.
 */
#include "KRAutomationDrawer.h"

#include "KRGLDrawing.h"
#include "KRSoundBus.h"

#include <algorithm>
#include <map>
#include <string>

namespace {

KRGLColor colorOfParameter(const std::string& name)
{
    static const std::map<std::string, KRGLColor, std::less<>> table {
        { std::string(kKRLeftPanParameter), KRGLColor::rgba(0.77f, 0.38f, 0.06f) },
        { std::string(kKRRightPanParameter), KRGLColor::rgba(0.94f, 0.87f, 0.80f) },
        { std::string(kKRVolumeParameter), KRGLColor::rgba(0.52f, 0.11f, 0.18f) },
    };
    const auto found = table.find(name);
    // Any name missing from the table gets the blue fallback.
    return found != table.end() ? found->second : KRGLColor::rgba(0, 0.478f, 1);
}

} // namespace

// A sixteenth of the lane height, capped at 12: a 64-point lane gives 4, and any lane from 192 up
// gives 12.
double KRAutomationDrawer::dotRadius(double h) { return std::min(h * 0.0625, 12.0); }

void KRAutomationDrawer::renderFrame(const QRectF& frame, KROpenGLView*)
{
    if (!m_bus || !(zoom() > 0))
        return;
    const double x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    const double right = x + w;
    const double r = dotRadius(h);
    // A negative offset counts as 0 when mark times are turned into x positions.
    const double start = std::max(offset(), 0.0);
    for (std::size_t p = 0; p < m_bus->automationParameterCount(); ++p) {
        const std::string& name = m_bus->automationParameterName(p);
        const std::size_t count = m_bus->countOfAutomationMarks(name);
        const KRAutomationMark* marks = m_bus->automationMarks(name);
        if (count == 0 || !marks)
            continue;
        KRGLSetColor(colorOfParameter(name), 192);
        // Starting at the left edge at the first mark's value makes a flat lead-in when that mark
        // is visible.
        QPointF last(x, y + h * (1 - marks[0].value));
        for (std::size_t i = 0; i < count; ++i) {
            const QPointF point(x + (marks[i].time - start) / zoom(), y + h * (1 - marks[i].value));
            // Marks more than a radius left of the frame are not drawn but remembered, so the next
            // visible mark's line starts from the last hidden one.
            if (point.x() < x - r) {
                last = point;
                continue;
            }
            KRGLDrawLine(last.x(), last.y(), point.x(), point.y());
            KRGLFillCircle(point.x(), point.y(), r);
            last = point;
            // The first mark at or past the right edge is still drawn so the line reaches it;
            // later ones would be off screen.
            if (point.x() >= right)
                break;
        }
        if (last.x() < right)
            KRGLDrawLine(last.x(), last.y(), right, last.y());
    }
}
