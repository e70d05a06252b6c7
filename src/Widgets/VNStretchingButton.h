#pragma once

#include "VNButton.h"

// A button whose images stretch from small artwork. Layout code sets its images and
// then calls stretchImagesAsLoaded, as a nib load did; a later setTitle re-stretches
// the images (not the backgrounds) from 20 % caps.
class VNStretchingButton : public VNButton {
    Q_OBJECT
public:
    using VNButton::VNButton;

    // For the six states (normal, highlighted, disabled, selected and the two reserved
    // masks), images and background images stretch from caps floor(w/2), trunc(0.2 h).
    void stretchImagesAsLoaded();
    void setTitle(const QString& title, unsigned state) override;

    // The platform's reserved state masks, kept as state keys.
    static constexpr unsigned kApplicationStates = 0x00FF0000u;
    static constexpr unsigned kReservedStates = 0xFF000000u;
};
