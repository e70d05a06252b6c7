#include "VNInterfaceHooks.h"
#include "VNRotatingButton.h"
#include "VNSlidingButton.h"
#include "VNVolumeLevelIndicator.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

// Until the root screen exists, the window shows the widget kit's controls: the fader
// drives the two meters (it grows downward, so the level is 1 - value).
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tessaro2");
    VNInterfaceHooks::install();

    QMainWindow window;
    auto* panel = new QWidget;
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, QColor(0x1c, 0x1e, 0x22));
    palette.setColor(QPalette::WindowText, QColor(0xc8, 0xcc, 0xd2));
    panel->setPalette(palette);
    panel->setAutoFillBackground(true);

    auto* note = new QLabel(QObject::tr("The main window is not built yet."), panel);
    note->setGeometry(24, 16, 400, 24);
    auto* knob = new VNRotatingButton(panel);
    knob->setGeometry(40, 80, 64, 64);
    auto* fader = new VNSlidingButton(panel);
    fader->setGeometry(160, 64, 40, 280);
    fader->setDropsShadow(true);
    fader->setValue(0.25f);
    VNVolumeLevelIndicator* meters[2];
    for (int channel = 0; channel < 2; ++channel) {
        auto* meter = new VNVolumeLevelIndicator(panel);
        meter->setImage(VNImage::named("meterBackground.png"));
        meter->setHighlightedImage(VNImage::named("meterBar.png"));
        meter->setIsMainVolume(true);
        meter->setTag(channel);
        meter->setGeometry(240 + 20 * channel, 64, 12, 280);
        meters[channel] = meter;
    }
    fader->addTarget(
        [&meters, fader](VNControl*, unsigned) {
            for (auto* meter : meters)
                meter->setValue(1.0 - fader->value(), true);
        },
        VNControl::ValueChanged);

    window.setCentralWidget(panel);
    window.setWindowTitle("Tessaro2");
    window.resize(1024, 768);
    window.show();
    for (auto* meter : meters) {
        meter->startUpdating();
        meter->setValue(0.75, true);
    }
    return app.exec();
}
