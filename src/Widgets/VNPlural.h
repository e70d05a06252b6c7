#pragma once

// The interface's texts that count something: "1 comment", "2 comments". The caller
// gives both English forms through tr(), each with %1 where the count goes; the form is
// chosen by the one rule the core's texts follow too (takesSingular, Localization.h).
// Any thread.

#include <QString>

class VNPlural {
public:
    static QString text(qint64 count, const QString& one, const QString& several);
};
