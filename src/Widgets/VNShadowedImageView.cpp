/*
 * Sets the view's shadow from its tag, used as both radius and offset.
 */
#include "VNShadowedImageView.h"

#include "VNLayerStyle.h"

void VNShadowedImageView::awakeFromNib() { VNLayerStyle::setShadow(this, Qt::black, 0.8, tag(), QPointF(0, tag())); }
