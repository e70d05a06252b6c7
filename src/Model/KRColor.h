#pragma once

// A display colour, components 0..1. The core's stand-in for the platform colour.
struct KRColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const KRColor&) const = default;

    // x parts of a and (1 - x) parts of b, component by component, opaque: the alphas of
    // a and b are not used. The editors tint segments with their track's colour this way.
    static constexpr KRColor colorByMixing(const KRColor& a, const KRColor& b, double x)
    {
        return { a.red * x + b.red * (1 - x), a.green * x + b.green * (1 - x), a.blue * x + b.blue * (1 - x), 1.0 };
    }
};
