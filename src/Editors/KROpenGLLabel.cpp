/*
 * Draws a label's text through an OpenGL view of its own. The label is the view's renderer, and a
 * resize keeps the view covering the label. Each frame clears to the background colour and draws
 * the stored text in the foreground colour at its aligned offset.
 */
#include "KROpenGLLabel.h"

#include "KRGLDrawing.h"
#include "KROpenGLView.h"
#include "VNOpenGLFont.h"

#include <QFontMetricsF>

#include <algorithm>

KROpenGLLabel::KROpenGLLabel(QWidget* parent)
    : QLabel(parent)
    , m_glView(new KROpenGLView(this))
{
    m_glView->setGeometry(rect());
    m_glView->setRenderer(this);
    // Glyphs are rasterised at device pixels: the line height times the screen's scale.
    m_font = VNOpenGLFont::fontWithName(font().family(), QFontMetricsF(font()).height() * devicePixelRatioF());
}

KROpenGLLabel::~KROpenGLLabel()
{
    // Detached first, so the view no longer calls back into a label being destroyed.
    m_glView->setRenderer(nullptr);
    // The glyph textures belong to the view's context.
    m_glView->setGLFocus();
    m_font.reset();
}

void KROpenGLLabel::setText(const QString& text)
{
    m_text = text;
    m_glView->setNeedsDisplay();
}

void KROpenGLLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    m_glView->setGeometry(rect());
}

void KROpenGLLabel::openGLViewDidChangeScaleFactor(KROpenGLView*, double) { }

void KROpenGLLabel::openGLViewRenderContent(KROpenGLView* view, const QRectF&)
{
    view->beginDraw();
    const double c = view->devicePixelRatioF();
    const QFontMetricsF metrics(font());
    // Measured in logical pixels, then scaled by c to device pixels. With word wrap, the width is
    // that of the text wrapped to the view's width.
    const double textWidth
        = (wordWrap()
                  ? metrics.boundingRect(QRectF(0, 0, view->width(), 1e6), int(Qt::TextWordWrap | alignment()), m_text)
                        .width()
                  : metrics.horizontalAdvance(m_text))
        * c;
    const double viewWidth = view->width() * c;
    // Text wider than the view is clamped, so centring never gives a negative x. For example, a
    // view 200 wide with centred text 80 wide gives x = 60.
    const double used = std::min(textWidth, viewWidth);
    double x = 0;
    if (alignment() & Qt::AlignHCenter)
        x = (viewWidth - used) / 2;
    else if (alignment() & Qt::AlignRight)
        x = viewWidth - used;
    KRGLClearWithColor(KRGLColor::fromQColor(palette().color(backgroundRole())));
    KRGLSetColor(KRGLColor::fromQColor(palette().color(foregroundRole())), 8);
    m_font->drawString(m_text, QRectF(x, 0, viewWidth, view->height() * c));
    view->endDraw();
}
