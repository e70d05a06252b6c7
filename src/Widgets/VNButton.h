#pragma once

#include "VNControl.h"
#include "VNImage.h"

#include <QColor>
#include <QString>

#include <map>
#include <optional>

// The platform's button: title, title colour, image and background image per control
// state, each falling back to the normal state's. Draws the background image over
// the bounds, the image at imageRectForContentRect and the title centred.
class VNButton : public VNControl {
    Q_OBJECT
public:
    explicit VNButton(QWidget* parent = nullptr);

    virtual void setTitle(const QString& title, unsigned state);
    virtual void setTitleColor(const QColor& color, unsigned state);
    virtual void setImage(const VNImage& image, unsigned state);
    virtual void setBackgroundImage(const VNImage& image, unsigned state);

    // What was set for exactly this state (no fallback); nullopt when nothing was.
    std::optional<QString> titleForExactState(unsigned state) const;
    std::optional<VNImage> imageForExactState(unsigned state) const;
    std::optional<VNImage> backgroundImageForExactState(unsigned state) const;

    // With the fallback to the normal state.
    QString titleForState(unsigned state) const;
    QColor titleColorForState(unsigned state) const;
    VNImage imageForState(unsigned state) const;
    VNImage backgroundImageForState(unsigned state) const;

    QString currentTitle() const { return titleForState(state()); }
    QColor currentTitleColor() const { return titleColorForState(state()); }
    VNImage currentImage() const { return imageForState(state()); }
    VNImage currentBackgroundImage() const { return backgroundImageForState(state()); }

    // Darkens the image while highlighted (on by default).
    void setAdjustsImageWhenHighlighted(bool adjusts) { m_adjustsImageWhenHighlighted = adjusts; }
    bool adjustsImageWhenHighlighted() const { return m_adjustsImageWhenHighlighted; }

    // Whether the button paints its own title (subclasses with a label of their own say no).
    void setDrawsTitle(bool draws)
    {
        m_drawsTitle = draws;
        update();
    }

    virtual QRectF contentRectForBounds(const QRectF& bounds) const { return bounds; }
    // Where the current image is drawn: its size (scaled down to fit when larger), centred
    // in the content rectangle.
    virtual QRectF imageRectForContentRect(const QRectF& contentRect) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // Draws the current image; the knob turns it first.
    virtual void drawImage(QPainter& painter, const VNImage& image, const QRectF& rect);

private:
    template <typename T> static std::optional<T> lookup(const std::map<unsigned, T>& table, unsigned state);

    std::map<unsigned, QString> m_titles;
    std::map<unsigned, QColor> m_titleColors;
    std::map<unsigned, VNImage> m_images;
    std::map<unsigned, VNImage> m_backgroundImages;
    bool m_adjustsImageWhenHighlighted = true;
    bool m_drawsTitle = true;
};
