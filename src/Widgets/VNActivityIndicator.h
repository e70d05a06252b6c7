#pragma once

#include <QWidget>

class QTimer;

// A spinning activity indicator: twelve spokes, the brightest turning once a second;
// hidden while stopped, as the platform's.
class VNActivityIndicator : public QWidget {
    Q_OBJECT
public:
    explicit VNActivityIndicator(QWidget* parent = nullptr);

    void startAnimating();
    void stopAnimating();
    bool isAnimating() const;
    QSize sizeHint() const override { return { 37, 37 }; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer* m_timer;
    int m_step = 0;
};
