#pragma once

#include "VNButton.h"

class QLabel;

// A button with a title label of its own over a stretchable image: the label follows
// the current state's title and colour on highlight, selection and enabling.
class KZBackgroundImageButton : public VNButton {
    Q_OBJECT
public:
    explicit KZBackgroundImageButton(QWidget* parent = nullptr);

    QLabel* titleLabel() const { return m_titleLabel; }

    void setImage(const VNImage& image, unsigned state) override; // 20 % caps
    void setTitle(const QString& title, unsigned state) override;
    void setTitleColor(const QColor& color, unsigned state) override;

protected:
    void stateDidChange() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showState(unsigned state);

    QLabel* m_titleLabel;
};
