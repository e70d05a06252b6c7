#pragma once

class QColor;

// A colour as the drawing functions take it: its component count says how to read it,
// as a colour space would (0: none, 2: grey and alpha, 4: red, green, blue and alpha).
// Components are 0..1. Plain value, copied freely.
struct KRGLColor {
    int count = 0;
    float components[4] = { 0, 0, 0, 0 };

    static KRGLColor none() { return {}; }
    static KRGLColor grey(float white, float alpha = 1) { return { 2, { white, alpha, 0, 0 } }; }
    static KRGLColor rgba(float red, float green, float blue, float alpha = 1)
    {
        return { 4, { red, green, blue, alpha } };
    }
    static KRGLColor fromQColor(const QColor& color);
};
