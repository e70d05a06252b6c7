#include "KROpenGLView.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv)
{
    // Must precede the application object: the editors need an OpenGL ES 1.1 context.
    KROpenGLView::prepareEnvironment();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tessaro2");
    QMainWindow window;
    auto* label = new QLabel(QObject::tr("Tessaro2\n\nThe main window is not built yet."));
    label->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(label);
    window.setWindowTitle("Tessaro2");
    window.resize(1024, 768);
    window.show();
    return app.exec();
}
