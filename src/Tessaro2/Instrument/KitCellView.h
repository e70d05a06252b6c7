#pragma once

#include "VNTableView.h"
#include "VNTableViewCell.h"

class QLabel;
class QToolButton;

// What a kit row asks of the table's delegate when its play button is pressed.
class KitCellViewDelegate {
public:
    virtual ~KitCellViewDelegate() = default;
    // Stops any preview and starts the row's; answers whether it plays.
    virtual bool tableViewShouldStartPlayingAtIndexPath(VNTableView* table, VNIndexPath indexPath) = 0;
    virtual void tableViewDidStopPlayingAtIndexPath(VNTableView* table, VNIndexPath indexPath) = 0;
};

// A kit row: its title, author and a play button that previews the kit's loops.
// Main thread only.
class KitCellView : public VNTableViewCell {
    Q_OBJECT
public:
    static QString identifier() { return QStringLiteral("KitCellView"); }

    explicit KitCellView(QWidget* parent = nullptr);

    QLabel* durationTextLabel() const { return m_durationLabel; }
    QToolButton* playButton() const { return m_playButton; }

    // The play button's selected state.
    bool isPlaying() const;
    void setPlaying(bool playing);
    // Whether the row can be previewed (and so its play button pressed).
    void setPreviewable(bool previewable);

    // The play button's action: stops the row's preview, or asks the table's delegate
    // to start it.
    void play();

    void layoutSubviews() override;

private:
    void updateTitleHighlight();

    QLabel* m_durationLabel;
    QToolButton* m_playButton;
};
