#include "VNWrappingLabel.h"

#include <QPainter>
#include <QStyle>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

// The width a label asks for when its text is longer: a comfortable line of prose.
constexpr int kPreferredWidth = 420;
// It never asks for less than this many average characters.
constexpr int kNarrowestCharacters = 12;

// The longest start of `word` that fits in `width` (one grapheme at least, so that the
// breaking always moves on).
int fittingPrefix(const QString& word, const QFontMetrics& metrics, int width)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
    int fits = 0;
    for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
        if (fits > 0 && metrics.horizontalAdvance(word.left(at)) > width)
            break;
        fits = int(at);
    }
    return std::max(fits, 1);
}

} // namespace

VNWrappingLabel::VNWrappingLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false); // the wrapping is this class's own
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList VNWrappingLabel::linesForWidth(int width) const
{
    const QFontMetrics metrics(font());
    width = std::max(width, 1);
    QStringList lines;
    for (const QString& paragraph : text().split(QLatin1Char('\n'))) {
        QString line;
        for (QString word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString joined = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
            if (metrics.horizontalAdvance(joined) <= width) {
                line = joined;
                continue;
            }
            if (!line.isEmpty())
                lines << line;
            // A word wider than a line of its own is the one thing broken inside.
            while (metrics.horizontalAdvance(word) > width) {
                const int fits = fittingPrefix(word, metrics, width);
                if (fits >= word.size())
                    break;
                lines << word.left(fits);
                word = word.mid(fits);
            }
            line = word;
        }
        lines << line;
    }
    return lines;
}

int VNWrappingLabel::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    const int lines = int(linesForWidth(width - margins.left() - margins.right()).size());
    return lines * QFontMetrics(font()).lineSpacing() + margins.top() + margins.bottom();
}

QSize VNWrappingLabel::sizeHint() const
{
    // As wide as its longest line unbroken, within a comfortable measure, but never
    // narrower than its widest word.
    const QFontMetrics metrics(font());
    int natural = 0, widestWord = 0;
    for (const QString& paragraph : text().split(QLatin1Char('\n'))) {
        natural = std::max(natural, metrics.horizontalAdvance(paragraph));
        for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            widestWord = std::max(widestWord, metrics.horizontalAdvance(word));
    }
    const QMargins margins = contentsMargins();
    const int width = std::max(std::min(natural, kPreferredWidth), widestWord) + margins.left() + margins.right();
    return { width, heightForWidth(width) };
}

QSize VNWrappingLabel::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    const int width = QFontMetrics(font()).averageCharWidth() * kNarrowestCharacters + margins.left() + margins.right();
    return { width, QFontMetrics(font()).lineSpacing() + margins.top() + margins.bottom() };
}

void VNWrappingLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    const int spacing = QFontMetrics(font()).lineSpacing();
    const QStringList lines = linesForWidth(area.width());
    // The block of lines stands where the label's alignment puts it.
    const int block = int(lines.size()) * spacing;
    int y = area.top();
    if (alignment() & Qt::AlignVCenter)
        y += (area.height() - block) / 2;
    else if (alignment() & Qt::AlignBottom)
        y += area.height() - block;
    const int horizontal = int(alignment() & Qt::AlignHorizontal_Mask);
    for (const QString& line : lines) {
        style()->drawItemText(&painter, QRect(area.left(), y, area.width(), spacing),
            horizontal | Qt::AlignVCenter | Qt::TextSingleLine, palette(), isEnabled(), line, foregroundRole());
        y += spacing;
    }
}
