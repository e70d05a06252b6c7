#pragma once

#include <QColor>
#include <QWidget>

// A view whose background has rounded corners; its children are not clipped.
class VNRoundedView : public QWidget {
    Q_OBJECT
public:
    explicit VNRoundedView(QWidget* parent = nullptr);

    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_cornerRadius = 0;
    QColor m_backgroundColor { Qt::transparent };
};
