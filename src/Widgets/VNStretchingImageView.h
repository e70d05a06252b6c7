#pragma once

#include "VNImageView.h"

// An image view whose image and highlighted image stretch from 20 % caps.
class VNStretchingImageView : public VNImageView {
    Q_OBJECT
public:
    explicit VNStretchingImageView(QWidget* parent = nullptr);
    VNStretchingImageView(const VNImage& image, const VNImage& highlightedImage, QWidget* parent = nullptr);

    void setImage(const VNImage& image) override;
    void setHighlightedImage(const VNImage& image) override;
};
