/*
 * Keeps one process-wide name-to-factory table that registerNib fills and instantiate looks up.
 */
#include "VNNibRegistry.h"

#include "Log.h"

#include <map>

namespace {

std::map<QString, VNNibRegistry::Factory>& factories()
{
    // Function-local, so the table exists before any registration made during static
    // initialisation.
    static std::map<QString, VNNibRegistry::Factory> table;
    return table;
}

} // namespace

// Registering a name again replaces its factory.
void VNNibRegistry::registerNib(const QString& name, Factory factory) { factories()[name] = std::move(factory); }

bool VNNibRegistry::hasNib(const QString& name) { return factories().count(name) > 0; }

QObject* VNNibRegistry::instantiate(const QString& name)
{
    auto it = factories().find(name);
    if (it == factories().end()) {
        logLine("Could not load NIB named '%s'", qPrintable(name));
        return nullptr;
    }
    return it->second();
}
