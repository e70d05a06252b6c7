#include "VNGapViewController.h"

#include "VNAnimation.h"
#include "VNButton.h"
#include "VNImageView.h"
#include "VNInputShield.h"
#include "VNLayerStyle.h"

#include <QPixmap>
#include <QWidget>

#include <cmath>

VNGapViewController* VNGapViewController::controllerWithContentViewController(VNViewController* content)
{
    return new VNGapViewController(content);
}

VNGapViewController::VNGapViewController(VNViewController* content)
    : m_content(content)
{
    if (m_content)
        m_content->setParent(this);
}

QWidget* VNGapViewController::loadView()
{
    auto* root = new QWidget;
    m_portalView = new QWidget(root);
    QPalette palette = m_portalView->palette();
    palette.setColor(QPalette::Window, QColor(0x20, 0x22, 0x26));
    m_portalView->setPalette(palette);
    m_portalView->setAutoFillBackground(true);
    m_topValve = new VNImageView(root);
    m_bottomValve = new VNImageView(root);
    // Tapping the picture closes the gap.
    m_topButton = new VNButton(root);
    m_bottomButton = new VNButton(root);
    for (VNButton* button : { m_topButton, m_bottomButton })
        button->addTarget([this](VNControl*, unsigned) { dismiss(); }, VNControl::TouchUpInside);
    setShadowRadius(10, m_topValve);
    setShadowRadius(10, m_bottomValve);
    return root;
}

void VNGapViewController::setShadowRadius(double radius, QWidget* view)
{
    VNLayerStyle::setShadow(view, Qt::black, 1.0, radius, QPointF(0, 5));
}

void VNGapViewController::setValvesImage(const QImage& picture)
{
    // Crop in device pixels: the picture may be denser than the points it shows.
    const double ratio = picture.devicePixelRatio();
    const double w = picture.width() / ratio;
    const double h = picture.height() / ratio;
    const double V = view()->height();
    const double s = V > 0 ? h * m_gapOrigin / V : 0;
    auto crop = [&](double y, double height) {
        QImage part = picture.copy(QRectF(0, y * ratio, w * ratio, height * ratio).toRect());
        part.setDevicePixelRatio(ratio);
        return VNImage(part);
    };
    m_topValve->setImage(crop(0, s));
    m_bottomValve->setImage(crop(s, h - s));
}

void VNGapViewController::presentFromViewController(VNViewController* host, bool animated)
{
    if (!host || m_host)
        return;
    m_host = host;
    QWidget* hostView = host->view();
    const QImage picture = hostView->grab().toImage();

    QWidget* root = view();
    root->setParent(hostView);
    root->setGeometry(hostView->rect());
    m_portalView->setGeometry(root->rect());
    if (m_content) {
        QWidget* content = m_content->view();
        content->setParent(m_portalView);
        content->setGeometry(m_portalView->rect());
        content->show();
        linkPresentation(this, m_content);
    }
    const int W = root->width();
    const int origin = int(std::lround(m_gapOrigin));
    for (QWidget* top : { static_cast<QWidget*>(m_topValve), static_cast<QWidget*>(m_topButton) })
        top->setGeometry(0, 0, W, origin);
    for (QWidget* bottom : { static_cast<QWidget*>(m_bottomValve), static_cast<QWidget*>(m_bottomButton) })
        bottom->setGeometry(0, origin, W, root->height() - origin);
    setValvesImage(picture);
    root->show();
    root->raise();
    setParent(host); // alive while presented; goes after closing
    if (m_content)
        m_content->viewWillAppear(animated);

    const int gap = int(std::lround(m_gapSize));
    QRect open = m_bottomValve->geometry().translated(0, gap);
    auto opened = [this, animated] {
        if (m_content)
            m_content->viewDidAppear(animated);
    };
    m_bottomButton->setGeometry(open);
    if (animated) {
        VNAnimation::setGeometry(m_bottomValve, open, 0.5, opened);
    } else {
        m_bottomValve->setGeometry(open);
        opened();
    }
}

void VNGapViewController::dismiss(QObject*)
{
    if (m_dismissing || !m_host)
        return;
    m_dismissing = true;
    // Closing, the gap is already gone for the user: clicks reach the host beneath.
    VNInputShield::letClicksThrough(view());
    if (m_content)
        m_content->viewWillDisappear(true);
    const QRect closed = m_bottomValve->geometry().translated(0, -int(std::lround(m_gapSize)));
    m_bottomButton->setGeometry(closed);
    VNAnimation::setGeometry(m_bottomValve, closed, 0.5, [this] { closeGapThenFade(); });
}

void VNGapViewController::dismissViewController(bool) { dismiss(); }

void VNGapViewController::closeGapThenFade()
{
    if (m_content) {
        m_content->viewDidDisappear(true);
        if (m_content->isViewLoaded())
            m_content->view()->setParent(nullptr); // the content controller deletes its view
    }
    delete m_portalView.data();
    VNLayerStyle::clearShadow(m_topValve);
    VNLayerStyle::clearShadow(m_bottomValve);
    VNAnimation::fade(view(), 0.0, 0.5, [this] {
        view()->hide();
        view()->setParent(nullptr);
        deleteLater();
    });
}
