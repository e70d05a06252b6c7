/*
 * Wraps every image it is given in stretchableByFifths before VNImageView stores it, for both the
 * normal and the highlighted image. The constructor that takes images then sizes the view to its
 * size hint.
 */
#include "VNStretchingImageView.h"

VNStretchingImageView::VNStretchingImageView(QWidget* parent)
    : VNImageView(parent)
{
}

VNStretchingImageView::VNStretchingImageView(const VNImage& image, const VNImage& highlightedImage, QWidget* parent)
    : VNImageView(parent)
{
    setImage(image);
    setHighlightedImage(highlightedImage);
    resize(sizeHint());
}

void VNStretchingImageView::setImage(const VNImage& image) { VNImageView::setImage(image.stretchableByFifths()); }

void VNStretchingImageView::setHighlightedImage(const VNImage& image)
{
    VNImageView::setHighlightedImage(image.stretchableByFifths());
}
