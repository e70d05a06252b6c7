#pragma once

#include <QAbstractButton>

// One pad of the pads view. It takes no mouse or touch itself (the pads view tracks
// every finger across pads); its pressed and released signals come from the keyboard
// twin and from assistive technology's press action. Main thread only.
class DLPad : public QAbstractButton {
    Q_OBJECT
public:
    DLPad(int index, const QString& key, QWidget* parent = nullptr);

    // The pad index, 0 to 15: the platform's tag.
    int tag() const { return m_index; }
    const QString& key() const { return m_key; }

    // The lit look of a pad being played.
    void setLit(bool lit);
    bool isLit() const { return m_lit; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_index;
    QString m_key;
    bool m_lit = false;
};
