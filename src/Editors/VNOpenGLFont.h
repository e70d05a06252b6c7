#pragma once

#include <QRectF>
#include <QSizeF>
#include <QString>

#include <memory>
#include <string_view>

class Font;

// The font the editors draw labels with: a glyph cache of its own (fonts are not shared).
// Immutable after creation. Main thread only, with the editor's context current.
class VNOpenGLFont {
public:
    VNOpenGLFont(); // "Helvetica" at 36
    VNOpenGLFont(const QString& name, double size);
    ~VNOpenGLFont();
    static std::shared_ptr<VNOpenGLFont> fontWithName(const QString& name, double size);

    double size() const { return m_size; }
    // Left-aligned at (round(x), round(y)) of rect, top-left corner, in the colour array's
    // colour; the rectangle's size neither clips nor wraps.
    void drawString(const QString& string, const QRectF& rect) const;
    // The same for UTF-8 text, without converting it first.
    void drawUtf8(std::string_view utf8, const QRectF& rect) const;
    QSizeF sizeOfString(const QString& string) const;
    Font* cache() const { return m_font.get(); }

private:
    std::unique_ptr<Font> m_font;
    double m_size;
};
