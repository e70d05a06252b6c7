#pragma once

#include "VNButton.h"
#include "VNTableViewCell.h"

// The menu cell's button: a vertical gradient under its image and title.
class KZGradientButton : public VNButton {
    Q_OBJECT
public:
    using VNButton::VNButton;

    // The style's mark sits at the left, clear of the centred title.
    QRectF imageRectForContentRect(const QRectF& contentRect) const override;
    // The gradient's top and bottom colours; the pressed button is drawn darker.
    void setGradient(const QColor& top, const QColor& bottom);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_top { 0xf4, 0xf4, 0xf4 };
    QColor m_bottom { 0xc8, 0xca, 0xce };
};

// A row that is one gradient button of a menu; a press acts as a tap on the row.
// Titles written as the row title are dropped: the table sets the button's title.
class KZMenuButtonCell : public VNTableViewCell {
    Q_OBJECT
public:
    explicit KZMenuButtonCell(QWidget* parent = nullptr);
    static KZMenuButtonCell* create();

    KZGradientButton* button() const { return m_button; }
    KZGradientButton* gradientButton() const { return m_button; }

    // Style 2 is the destructive red; every other style the plain white.
    void setButtonStyle(int style);
    // Write-only: logs and answers 0.
    int buttonStyle() const;
    // The image the last style chose, for checking what the cell shows.
    QString styleImageName() const { return m_styleImageName; }

    QVariant value() const override { return {}; }
    void setValue(const QVariant&) override { }
    void setTitleText(const QString&) override { }
    void layoutSubviews() override;

private:
    KZGradientButton* m_button;
    QString m_styleImageName;
};
