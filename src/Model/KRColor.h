#pragma once

// A display colour, components 0..1. The core's stand-in for the platform colour.
struct KRColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const KRColor&) const = default;
};
