/*
 * Table cell for one KRPlayableItem. configure copies the item's texts, preview availability,
 * enabled state, disclosure accessory and accessibility strings into the cell, then lays it out.
 * layoutSubviews puts the preview button at the left, the duration at the right, and the non-empty
 * text lines centred between them. The button only emits playPressed; whether it shows play or
 * stop is set from outside through setPlaying.
 */
#include "KRPlayableItemCell.h"

#include "KRPlayableItem.h"

#include <QLabel>
#include <QStyle>
#include <QToolButton>

KRPlayableItemCell::KRPlayableItemCell(const QString& reuseIdentifier, QWidget* parent)
    : VNTableViewCell(CellStyle::Default, reuseIdentifier, parent)
    , m_albumLabel(new QLabel(this))
    , m_artistLabel(new QLabel(this))
    , m_durationLabel(new QLabel(this))
    , m_play(new QToolButton(this))
{
    m_albumLabel->setObjectName("albumLabel");
    m_artistLabel->setObjectName("artistLabel");
    m_durationLabel->setObjectName("durationLabel");
    m_durationLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The secondary lines (album, artist, a file's size) in the palette's role for quieter
    // text, which a selected row recolours as it does its title.
    for (QLabel* label : { m_albumLabel, m_artistLabel }) {
        label->setForegroundRole(QPalette::PlaceholderText);
        QFont small = label->font();
        small.setPixelSize(11);
        label->setFont(small);
    }
    m_play->setObjectName("playButton");
    m_play->setFocusPolicy(Qt::StrongFocus);
    m_play->setAutoRaise(true);
    // Emits the cell itself, so one receiver connected to many reused cells can tell which row was
    // pressed.
    connect(m_play, &QToolButton::clicked, this, [this] { emit playPressed(this); });
    setPlaying(false);
}

void KRPlayableItemCell::configure(const KRPlayableItem& item, bool playing)
{
    textLabel()->setText(item.title);
    m_albumLabel->setText(item.album);
    m_artistLabel->setText(item.artist);
    m_durationLabel->setText(KRPlayableItem::durationText(item.duration));
    // An item with an empty URL hides the preview button.
    setPlayable(!item.URL.empty());
    setPlaying(playing);
    // Disabled rows look inactive and take no clicks.
    setEnabled(item.enabled);
    setAccessoryType(item.isDirectory ? Accessory::DisclosureIndicator : Accessory::None);
    setAccessibleName(item.title);
    QStringList details;
    // The description joins only the non-empty texts, e.g. "Album, 03:12" when there is no artist.
    for (const QString& line : { item.album, item.artist, m_durationLabel->text() })
        if (!line.isEmpty())
            details << line;
    setAccessibleDescription(details.join(", "));
    m_play->setAccessibleName(playing ? tr("Stop preview of %1").arg(item.title) : tr("Preview %1").arg(item.title));
    // A relayout is needed because each line's visibility and the block's height depend on which
    // texts are empty.
    layoutSubviews();
}

void KRPlayableItemCell::setPlaying(bool playing)
{
    m_playing = playing;
    m_play->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
    m_play->setToolTip(playing ? tr("Stop the preview") : tr("Play a preview"));
}

// Reads the button's hidden flag, so it reflects the last setPlayable call.
bool KRPlayableItemCell::playable() const { return !m_play->isHidden(); }

void KRPlayableItemCell::setPlayable(bool playable) { m_play->setHidden(!playable); }

void KRPlayableItemCell::layoutSubviews()
{
    VNTableViewCell::layoutSubviews();
    const int left = 44;
    // The right edge leaves 30 px for a disclosure indicator, and 8 px otherwise.
    const int right = width() - (accessoryType() == Accessory::None ? 8 : 30);
    m_play->setGeometry(8, (height() - 28) / 2, 28, 28);
    m_durationLabel->setGeometry(right - 52, 0, 52, height());
    // Text runs from x 44 to 56 px short of the right edge (the 52 px duration column plus 4). max
    // keeps the width from going negative on narrow cells.
    const int textWidth = std::max(0, right - 56 - left);
    // The lines present are centred as one block.
    QLabel* lines[] = { textLabel(), m_albumLabel, m_artistLabel };
    int block = 0;
    for (QLabel* line : lines)
        block += line->text().isEmpty() ? 0 : kLineHeight;
    // With only a title and an artist, block is 2 × kLineHeight and the two lines sit stacked
    // around the middle; the empty album line is hidden and takes no space.
    int y = (height() - block) / 2;
    for (QLabel* line : lines) {
        line->setGeometry(left, y, textWidth, kLineHeight);
        line->setVisible(!line->text().isEmpty());
        if (!line->text().isEmpty())
            y += kLineHeight;
    }
}
