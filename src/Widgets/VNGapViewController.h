#pragma once

#include "VNViewController.h"

#include <QImage>
#include <QPointer>

class VNButton;
class VNImageView;

// Presents a content controller in a gap that opens in a picture of the host's view:
// the picture is cut at gapOrigin, and its lower part slides down by gapSize to show
// the content behind it. Closing slides it back and fades the picture out. Keeps itself
// alive while presented; goes, with the content controller, when closed.
class VNGapViewController : public VNViewController {
    Q_OBJECT
public:
    static VNGapViewController* controllerWithContentViewController(VNViewController* content);

    double gapOrigin() const { return m_gapOrigin; }
    void setGapOrigin(double points) { m_gapOrigin = points; }
    double gapSize() const { return m_gapSize; }
    void setGapSize(double points) { m_gapSize = points; }

    void presentFromViewController(VNViewController* host, bool animated);
    // Closes once: a second call while closing does nothing.
    void dismiss(QObject* sender = nullptr);
    void dismissViewController(bool animated) override;

    // The picture split at s = h × gapOrigin / V between the valves.
    void setValvesImage(const QImage& picture);
    // Offset (0, 5), this radius, full opacity.
    static void setShadowRadius(double radius, QWidget* view);

    QWidget* portalView() const { return m_portalView; }
    VNImageView* topValve() const { return m_topValve; }
    VNImageView* bottomValve() const { return m_bottomValve; }
    VNButton* topButton() const { return m_topButton; }
    VNButton* bottomButton() const { return m_bottomButton; }

protected:
    QWidget* loadView() override;

private:
    explicit VNGapViewController(VNViewController* content);
    void closeGapThenFade();

    QPointer<VNViewController> m_content;
    QPointer<VNViewController> m_host;
    QPointer<QWidget> m_portalView;
    VNImageView* m_topValve = nullptr;
    VNImageView* m_bottomValve = nullptr;
    VNButton* m_topButton = nullptr;
    VNButton* m_bottomButton = nullptr;
    double m_gapOrigin = 0;
    double m_gapSize = 0;
    bool m_dismissing = false;
};
