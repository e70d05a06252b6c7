// A small window that drags the files named on its command line when pressed, as a file
// manager does: the application test driver presses it and drops the files onto Tessaro2
// with the mouse (xdotool), through the desktop's own drag and drop. It prints "dropped" or
// "refused" when the drag ends, then stays until it is ended: the target reads the dropped
// files' names from the source after the drop, as it does from a file manager.

#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

class Source : public QWidget {
public:
    explicit Source(QList<QUrl> urls)
        : m_urls(std::move(urls))
    {
    }

protected:
    void mousePressEvent(QMouseEvent*) override
    {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(m_urls);
        drag->setMimeData(data);
        const Qt::DropAction result = drag->exec(Qt::CopyAction);
        std::printf("%s\n", result == Qt::CopyAction ? "dropped" : "refused");
        std::fflush(stdout);
        // A forgotten source goes away by itself.
        QTimer::singleShot(300000, qApp, &QApplication::quit);
    }

private:
    QList<QUrl> m_urls;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i)
        urls << QUrl::fromLocalFile(QFileInfo(QString::fromLocal8Bit(argv[i])).absoluteFilePath());
    Source source(urls);
    source.setWindowTitle(QStringLiteral("tessaro2-drag-source"));
    // In the screen's bottom right corner, beside the window it drops onto.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    source.setGeometry(screen.right() - 64, screen.bottom() - 36, 60, 32);
    source.show();
    return app.exec();
}
