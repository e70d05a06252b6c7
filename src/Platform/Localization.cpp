#include "Localization.h"

#include "Log.h"
#include "Sandbox.h"

#include <mutex>

namespace {

std::mutex g_mutex;
bool g_loaded = false;
Value::Dictionary g_table;

void loadLocked()
{
    g_loaded = true;
    const std::filesystem::path file = Sandbox::resource("Localization/en.json");
    if (file.empty()) {
        logLine("No localization table in the resources; texts show their keys");
        return;
    }
    Error error;
    if (std::optional<Value> table = Value::readJSONFile(file, &error); table && table->isDictionary())
        g_table = *table->asDictionary();
    else
        logLine("Cannot read the localization table %s: %s", file.c_str(), error.description.c_str());
}

} // namespace

std::string localized(std::string_view key)
{
    std::lock_guard lock(g_mutex);
    if (!g_loaded)
        loadLocked();
    auto it = g_table.find(key);
    if (it != g_table.end() && it->second.isString())
        return *it->second.asString();
    return std::string(key);
}

void setLocalizationTable(Value::Dictionary table)
{
    std::lock_guard lock(g_mutex);
    g_loaded = true;
    g_table = std::move(table);
}
