/*
 * Rebuilds the button's per-state images as stretchable ones. stretchImagesAsLoaded gives each
 * image and background caps taken from its own size, and setTitle gives the foreground images
 * fifths-based caps again after the base class sets the title. Both run over the same six state
 * keys.
 */
#include "VNStretchingButton.h"

#include <cmath>

namespace {

constexpr unsigned kStates[] = { VNControl::Normal, VNControl::Highlighted, VNControl::Disabled, VNControl::Selected,
    VNStretchingButton::kApplicationStates, VNStretchingButton::kReservedStates };

VNImage withLoadedCaps(const VNImage& image)
{
    const QSizeF s = image.size();
    // Example: a 40 × 30 image gets a horizontal cap of 20 and a vertical cap of trunc(6.0) = 6.
    return image.stretchable(int(std::floor(s.width() / 2)), int(std::trunc(0.2 * s.height())));
}

} // namespace

void VNStretchingButton::stretchImagesAsLoaded()
{
    for (unsigned state : kStates) {
        // Only state keys for which imageForExactState returns an image are rewritten; the others
        // are left as they are.
        if (auto image = imageForExactState(state))
            setImage(withLoadedCaps(*image), state);
        if (auto background = backgroundImageForExactState(state))
            setBackgroundImage(withLoadedCaps(*background), state);
    }
}

void VNStretchingButton::setTitle(const QString& title, unsigned state)
{
    VNButton::setTitle(title, state);
    for (unsigned s : kStates)
        if (auto image = imageForExactState(s))
            setImage(image->stretchableByFifths(), s);
}
