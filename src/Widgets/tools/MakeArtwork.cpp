// Writes the widget kit's bundle images into the folder given as the argument.
#include "VNArtwork.h"

#include <QGuiApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeArtwork <images folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (const QString& name : VNArtwork::names()) {
        if (!VNArtwork::draw(name).save(folder + "/" + name, "PNG")) {
            std::fprintf(stderr, "MakeArtwork: cannot write %s\n", qPrintable(name));
            return 1;
        }
    }
    return 0;
}
