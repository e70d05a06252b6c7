#pragma once

// A label whose text wraps only where a line of prose may end: at spaces and at line
// breaks. A word is never broken at a hyphen, a slash or a dot, so that a file name
// ("t0-s0-c0.wav") or a path reads whole on one line; only a word wider than a whole
// line is broken, wherever it must, so that nothing is cut off. The label's text stays
// as given: what is copied and what screen readers read is the text itself, not its
// lines. Plain text only. Main thread only.

#include <QLabel>
#include <QStringList>

class VNWrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit VNWrappingLabel(const QString& text = {}, QWidget* parent = nullptr);

    // The lines the text is laid out in at `width` pixels (of the contents).
    QStringList linesForWidth(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
