#pragma once

#include "KROpenGLViewRenderer.h"

#include <QLabel>

#include <memory>

class KROpenGLView;
class VNOpenGLFont;

// A label that draws its text through an OpenGL view of its own covering it, in the label's
// font, colours and horizontal alignment. Main thread only.
class KROpenGLLabel : public QLabel, private KROpenGLViewRenderer {
    Q_OBJECT
public:
    explicit KROpenGLLabel(QWidget* parent = nullptr);
    ~KROpenGLLabel() override;

    // Stores a copy and asks the view for a frame (dropped while the application is hidden;
    // the view draws the stored text when it shows again). A null text clears the label.
    void setText(const QString& text);
    QString text() const { return m_text; }
    KROpenGLView* glView() const { return m_glView; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void openGLViewDidChangeScaleFactor(KROpenGLView* view, double factor) override;
    void openGLViewRenderContent(KROpenGLView* view, const QRectF& rect) override;

    KROpenGLView* m_glView;
    std::shared_ptr<VNOpenGLFont> m_font;
    QString m_text;
};
