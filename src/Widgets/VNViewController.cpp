#include "VNViewController.h"

#include <QWidget>

namespace {

const char* const kControllerProperty = "vnViewController";
QPointer<VNViewController> g_root;

} // namespace

VNViewController::VNViewController(QObject* parent)
    : QObject(parent)
{
}

VNViewController::~VNViewController()
{
    if (m_presented)
        delete m_presented.data();
    // A view still without a parent is ours; one placed in a hierarchy belongs to it.
    if (m_view && !m_view->parentWidget())
        delete m_view.data();
    else if (m_view)
        m_view->setProperty(kControllerProperty, QVariant());
}

QWidget* VNViewController::view()
{
    if (!m_view) {
        m_view = loadView();
        m_view->setProperty(kControllerProperty, QVariant::fromValue(static_cast<QObject*>(this)));
        viewDidLoad();
    }
    return m_view;
}

QWidget* VNViewController::loadView() { return new QWidget; }

void VNViewController::presentViewController(VNViewController* c, bool animated)
{
    if (!c || m_presented)
        return;
    QWidget* host = view()->window();
    m_presented = c;
    c->m_presenting = this;
    c->setParent(this);
    QWidget* overlay = c->view();
    overlay->setParent(host);
    overlay->setGeometry(host->rect());
    c->viewWillAppear(animated);
    viewWillDisappear(animated);
    overlay->show();
    overlay->raise();
    c->viewDidAppear(animated);
    viewDidDisappear(animated);
}

void VNViewController::dismissViewController(bool animated)
{
    // Dismissing a presented controller dismisses from its presenter, as the platform does.
    if (!m_presented && m_presenting) {
        m_presenting->dismissViewController(animated);
        return;
    }
    if (!m_presented)
        return;
    QPointer<VNViewController> c = m_presented;
    m_presented = nullptr;
    c->viewWillDisappear(animated);
    viewWillAppear(animated);
    if (c->isViewLoaded()) {
        c->view()->hide();
        c->view()->setParent(nullptr); // the controller deletes its parentless view
    }
    c->viewDidDisappear(animated);
    viewDidAppear(animated);
    c->m_presenting = nullptr;
    c->deleteLater();
}

void VNViewController::linkPresentation(VNViewController* presenter, VNViewController* presented)
{
    presenter->m_presented = presented;
    if (presented)
        presented->m_presenting = presenter;
}

VNViewController* VNViewController::topMostController()
{
    VNViewController* c = this;
    while (c->m_presented)
        c = c->m_presented;
    return c;
}

VNViewController* VNViewController::controllerOfView(QWidget* w)
{
    for (; w; w = w->parentWidget()) {
        const QVariant v = w->property(kControllerProperty);
        if (v.isValid())
            if (auto* c = qobject_cast<VNViewController*>(v.value<QObject*>()))
                return c;
    }
    return nullptr;
}

VNViewController* VNViewController::rootViewController() { return g_root; }

void VNViewController::setRootViewController(VNViewController* controller) { g_root = controller; }
