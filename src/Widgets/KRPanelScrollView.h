#pragma once

#include <QPointer>
#include <QScrollArea>

// A scroll view around one content view, placed at the origin at its own size, which
// is the scrollable size. The previous content view is handed back unparented to
// whoever made it, never deleted.
class KRPanelScrollView : public QScrollArea {
    Q_OBJECT
public:
    explicit KRPanelScrollView(QWidget* parent = nullptr);

    void setContentView(QWidget* view);
    QWidget* contentView() const { return m_contentView; }

private:
    QPointer<QWidget> m_contentView;
};
