#pragma once

#include <QString>

#include <functional>

class QObject;

// Layouts are built in code: a name that a nib would have carried maps to a factory
// that builds the nib's one top-level object. Main thread only.
class VNNibRegistry {
public:
    using Factory = std::function<QObject*()>;

    static void registerNib(const QString& name, Factory factory);
    static bool hasNib(const QString& name);
    // A new top-level object owned by the caller; null (logged) for an unknown name.
    static QObject* instantiate(const QString& name);
};
