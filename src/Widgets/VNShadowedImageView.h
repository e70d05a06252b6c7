#pragma once

#include "VNImageView.h"

// An image view casting a black shadow whose blur and downward offset are its tag.
class VNShadowedImageView : public VNImageView {
    Q_OBJECT
public:
    using VNImageView::VNImageView;

    // Layout code calls it once the tag is set, as a nib load did: opacity 0.8,
    // radius tag, offset (0, tag).
    void awakeFromNib();
};
