#include "KRPanelScrollView.h"

KRPanelScrollView::KRPanelScrollView(QWidget* parent)
    : QScrollArea(parent)
{
    setWidgetResizable(false);
    setFrameShape(QFrame::NoFrame);
}

void KRPanelScrollView::setContentView(QWidget* view)
{
    if (view == m_contentView)
        return;
    // setWidget would delete the old content: take it out first.
    if (widget())
        takeWidget();
    m_contentView = view;
    if (view) {
        view->move(0, 0);
        setWidget(view);
    }
}
