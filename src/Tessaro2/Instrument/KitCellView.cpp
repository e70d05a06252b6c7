/*
 * Builds a kit row with a title, a smaller second label and a checkable play button on the right.
 * The button's glyph, accessible name and tooltip are kept in step with its preview state.
 * Pressing the button calls play(), which asks the delegate of the table holding the row to start
 * or stop the preview, then sets the shown state from the answer.
 */
#include "KitCellView.h"

#include <QLabel>
#include <QToolButton>

KitCellView::KitCellView(QWidget* parent)
    : VNTableViewCell(CellStyle::Default, identifier(), parent)
    , m_durationLabel(new QLabel(this))
    , m_playButton(new QToolButton(this))
{
    setObjectName("kitCell");
    m_durationLabel->setObjectName("durationTextLabel");
    m_playButton->setObjectName("playButton");
    m_playButton->setCheckable(true);
    m_playButton->setFocusPolicy(Qt::StrongFocus);
    m_playButton->setText(QStringLiteral("▶"));
    m_playButton->setAccessibleName(tr("Preview"));
    m_playButton->setToolTip(tr("Listen to the kit's loops"));
    // The button shows the preview state the list gives it, never its own toggling.
    connect(m_playButton, &QToolButton::clicked, this, [this](bool) {
        // A checkable button has already flipped when clicked fires; flipping it back lets play()
        // read the state from before the press.
        m_playButton->setChecked(!m_playButton->isChecked());
        play();
    });
    QFont small = m_durationLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_durationLabel->setFont(small);
}

bool KitCellView::isPlaying() const { return m_playButton->isChecked(); }

void KitCellView::setPlaying(bool playing)
{
    m_playButton->setChecked(playing);
    m_playButton->setText(playing ? QStringLiteral("■") : QStringLiteral("▶"));
    m_playButton->setAccessibleName(playing ? tr("Stop preview") : tr("Preview"));
}

void KitCellView::setPreviewable(bool previewable)
{
    m_playButton->setEnabled(previewable);
    m_playButton->setToolTip(previewable ? tr("Listen to the kit's loops") : tr("This kit has no sounds to preview"));
}

void KitCellView::play()
{
    VNTableView* table = VNTableView::tableOf(this);
    auto* delegate = table ? dynamic_cast<KitCellViewDelegate*>(table->delegate()) : nullptr;
    // A row outside a table, or in a table whose delegate is no KitCellViewDelegate, ignores the
    // press.
    if (!delegate)
        return;
    const VNIndexPath indexPath = table->indexPathForCell(this);
    if (isPlaying()) {
        delegate->tableViewDidStopPlayingAtIndexPath(table, indexPath);
        setPlaying(false);
    } else {
        // The button turns on only when the delegate reports that the preview started.
        setPlaying(delegate->tableViewShouldStartPlayingAtIndexPath(table, indexPath));
    }
}

void KitCellView::layoutSubviews()
{
    VNTableViewCell::layoutSubviews();
    const int button = 36;
    m_playButton->setGeometry(width() - button - 12, (height() - button) / 2, button, button);
    // Clamped at zero so a cell narrower than the button and margins gets no negative label width.
    const int textWidth = std::max(0, width() - button - 40);
    textLabel()->setGeometry(16, 8, textWidth, height() / 2 - 8);
    m_durationLabel->setGeometry(16, height() / 2, textWidth, height() / 2 - 8);
    detailTextLabel()->hide();
    updateTitleHighlight();
}

void KitCellView::updateTitleHighlight()
{
    QFont font = textLabel()->font();
    font.setBold(isRowSelected());
    textLabel()->setFont(font);
}
