#pragma once

#include <QApplication>

// The application object the Qt parts need (fonts, widgets); made once per test program and
// never destroyed: the input devices QTest's mouse events make outlive any static one.
inline QApplication& testApplication()
{
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *app;
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = { name, nullptr };
    return *new QApplication(argc, argv);
}
