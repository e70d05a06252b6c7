/*
 * Keeps one process-wide table of texts behind a mutex. The table is loaded from the JSON resource
 * on the first lookup, unless setLocalizationTable has filled it already. A missing or unreadable
 * file leaves the table empty, so every key answers itself.
 */
#include "Localization.h"

#include "Log.h"
#include "Sandbox.h"

#include <mutex>

namespace {

struct Table {
    std::mutex mutex;
    bool loaded = false;
    Value::Dictionary texts;
};

Table& table()
{
    // Never destroyed: a thread still loading in the background (a station list) may
    // ask for a text while the program ends.
    static Table* shared = new Table;
    return *shared;
}

void loadLocked(Table& shared)
{
    // Set before the read is tried, so a missing or broken file is logged once rather than on
    // every lookup.
    shared.loaded = true;
    const std::filesystem::path file = Sandbox::resource("Localization/en.json");
    if (file.empty()) {
        logLine("No localization table in the resources; texts show their keys");
        return;
    }
    Error error;
    if (std::optional<Value> texts = Value::readJSONFile(file, &error); texts && texts->isDictionary())
        shared.texts = *texts->asDictionary();
    else
        logLine("Cannot read the localization table %s: %s", file.c_str(), error.description.c_str());
}

} // namespace

std::string localized(std::string_view key)
{
    Table& shared = table();
    std::lock_guard lock(shared.mutex);
    if (!shared.loaded)
        loadLocked(shared);
    auto it = shared.texts.find(key);
    if (it != shared.texts.end() && it->second.isString())
        return *it->second.asString();
    // Both a key the table lacks and a key whose value is not a string yield the key itself.
    return std::string(key);
}

std::string localizedPlural(long long count, std::string_view one, std::string_view several)
{
    return localized(takesSingular(count) ? one : several);
}

void setLocalizationTable(Value::Dictionary table)
{
    Table& shared = ::table();
    std::lock_guard lock(shared.mutex);
    shared.loaded = true;
    shared.texts = std::move(table);
}
