/*
 * Caches each lane's label bytes and rebuilds one only when its title or state differs. The
 * playhead's time text is measured by summing per-character advances, cached for one point size
 * and application font.
 */
#include "KRFrameTexts.h"

#include "KRTimeRuler.h"

#include <QApplication>
#include <QFontMetricsF>

std::string_view KRLaneLabels::label(std::size_t index, const std::string& title, KRLaneState state,
    const std::function<QString(const std::string&, KRLaneState)>& make)
{
    // The list grows to any index asked for; entries are never removed.
    if (m_labels.size() <= index)
        m_labels.resize(index + 1);
    Label& l = m_labels[index];
    if (!l.made || !(l.state == state) || l.title != title) {
        l.title = title;
        l.state = state;
        l.made = true;
        l.text = make(title, state).toUtf8();
    }
    return std::string_view(l.text.constData(), std::size_t(l.text.size()));
}

void KRPlayheadLabel::setTime(double seconds) { KRTimeRuler::formatTime(seconds, true, m_text.data(), m_text.size()); }

double KRPlayheadLabel::width(double pointSize)
{
    const QFont application = QApplication::font();
    // Advances are measured again only when the point size or the application font changes; codes
    // below 32 keep an advance of 0.
    if (pointSize != m_pointSize || application != m_base) {
        m_base = application;
        m_pointSize = pointSize;
        QFont font = application;
        font.setPointSizeF(pointSize);
        const QFontMetricsF metrics(font);
        for (std::size_t c = 32; c < m_advances.size(); ++c)
            m_advances[c] = metrics.horizontalAdvance(QChar(char16_t(c)));
    }
    // The time is digits and separators: the sum of their advances is the text's width.
    double w = 0;
    for (const char* c = m_text.data(); *c; ++c)
        w += m_advances[std::size_t(static_cast<unsigned char>(*c)) & 127];
    return w;
}
