#pragma once

// The row of a playable-item list: title, album and artist lines centred as a block,
// the duration on the right and a play/stop button that toggles the row's preview
// (Space on the focused button does the same). Main thread only.

#include "VNTableViewCell.h"

class QLabel;
class QToolButton;
struct KRPlayableItem;

class KRPlayableItemCell : public VNTableViewCell {
    Q_OBJECT
public:
    static constexpr int kLineHeight = 18;

    explicit KRPlayableItemCell(const QString& reuseIdentifier = {}, QWidget* parent = nullptr);

    void configure(const KRPlayableItem& item, bool playing);

    QLabel* titleLabel() const { return textLabel(); }
    QLabel* albumLabel() const { return m_albumLabel; }
    QLabel* artistLabel() const { return m_artistLabel; }
    QLabel* durationLabel() const { return m_durationLabel; }
    QToolButton* playButton() const { return m_play; }

    bool playing() const { return m_playing; }
    void setPlaying(bool playing);
    bool playable() const;
    void setPlayable(bool playable);

    void layoutSubviews() override;
    QSize sizeHint() const override { return { 400, 60 }; }

signals:
    // The play button was pressed.
    void playPressed(KRPlayableItemCell* cell);

private:
    QLabel* m_albumLabel;
    QLabel* m_artistLabel;
    QLabel* m_durationLabel;
    QToolButton* m_play;
    bool m_playing = false;
};
