#pragma once

#include "VNImage.h"

#include <QWidget>

// The platform's image view: shows its image (its highlighted image while highlighted)
// over its bounds. Takes no mouse input of its own.
class VNImageView : public QWidget {
    Q_OBJECT
public:
    explicit VNImageView(QWidget* parent = nullptr);
    explicit VNImageView(const VNImage& image, QWidget* parent = nullptr);

    virtual void setImage(const VNImage& image);
    virtual void setHighlightedImage(const VNImage& image);
    const VNImage& image() const { return m_image; }
    const VNImage& highlightedImage() const { return m_highlightedImage; }

    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return m_highlighted; }

    // The platform's view tag: a number screens use to tell views apart.
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    VNImage m_image;
    VNImage m_highlightedImage;
    bool m_highlighted = false;
    int m_tag = 0;
};
