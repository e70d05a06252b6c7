/*
 * Keeps settings in a dictionary loaded from one JSON file. Reads answer from it and fall back to
 * registered defaults, and every change writes the whole dictionary back. Each accessor takes
 * m_mutex and then calls the private Locked helpers, which assume the lock is held. Most accessors
 * first call followSandbox, which for the standard instance re-resolves the file path and reloads
 * when Sandbox::preferences() has moved. A file that cannot be parsed, or that is not a
 * dictionary, is renamed aside and the settings start empty. A failed write leaves m_dirty set so
 * synchronize() can try again.
 */
#include "UserDefaults.h"

#include <ctime>

#include "Log.h"
#include "Sandbox.h"

namespace fs = std::filesystem;

namespace {

fs::path standardFile() { return Sandbox::preferences() / "Defaults.json"; }

} // namespace

UserDefaults& UserDefaults::standard()
{
    // Built once on the first call (function-static initialisation runs once even across threads)
    // and never deleted. Only this instance sets m_followsSandbox, so only it moves with the
    // preferences folder.
    static UserDefaults* defaults = [] {
        auto* d = new UserDefaults(standardFile());
        d->m_followsSandbox = true;
        return d;
    }();
    return *defaults;
}

UserDefaults::UserDefaults(fs::path file)
    : m_file(std::move(file))
{
    // loadLocked expects m_mutex to be held, so the constructor takes it as well, even though no
    // other thread can see the object yet.
    std::lock_guard lock(m_mutex);
    loadLocked();
}

// Runs with m_mutex already held by the caller. Moving to a new file reloads from scratch:
// loadLocked clears m_dirty, so changes that were never saved to the old file are dropped rather
// than written to the new one.
void UserDefaults::followSandbox() const
{
    if (!m_followsSandbox)
        return;
    fs::path current = standardFile();
    if (current != m_file) {
        m_file = std::move(current);
        loadLocked();
    }
}

void UserDefaults::loadLocked() const
{
    // Cleared first, so a missing or unreadable file leaves no stale values behind. Registered
    // defaults live in m_registered and are untouched.
    m_values.clear();
    m_dirty = false;
    std::error_code ec;
    // A missing file, or an error while checking for it, means no stored values yet; nothing is
    // set aside or logged.
    if (!fs::exists(m_file, ec))
        return;
    Error error;
    const std::optional<Value> stored = Value::readJSONFile(m_file, &error);
    if (!stored) {
        logLine("Cannot read the settings in %s: %s", m_file.c_str(), error.description.c_str());
        setAsideUnreadableLocked();
        return;
    }
    if (const Value::Dictionary* values = stored->asDictionary()) {
        m_values = *values;
    } else {
        logLine("The settings in %s are not a dictionary; using the defaults", m_file.c_str());
        setAsideUnreadableLocked();
    }
}

void UserDefaults::setAsideUnreadableLocked() const
{
    // The next change rewrites the file; what could not be read is kept beside it so a
    // settings file damaged by hand or by another program can still be mended.
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    // The stamp is in UTC, so the aside name does not depend on the local time zone.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", std::gmtime(&now));
    fs::path aside = m_file;
    aside += std::string(".unreadable-") + stamp;
    std::error_code ec;
    // If the stamped name is taken, "-2", "-3" and so on up to "-99" are appended until a free one
    // is found.
    for (int n = 2; fs::exists(aside, ec) && n < 100; ++n) {
        aside = m_file;
        aside += std::string(".unreadable-") + stamp + "-" + std::to_string(n);
    }
    // On failure the file stays in place and is only logged; the next successful write replaces
    // it.
    fs::rename(m_file, aside, ec);
    if (ec)
        logLine("Cannot set the unreadable settings aside as %s: %s", aside.c_str(), ec.message().c_str());
    else
        logLine("Unreadable settings kept as %s", aside.c_str());
}

bool UserDefaults::writeLocked(Error* error) const
{
    if (!Value(m_values).writeJSONFile(m_file, error))
        return false;
    // Cleared only after the write succeeds, so synchronize() still sees unsaved changes after a
    // failure.
    m_dirty = false;
    return true;
}

void UserDefaults::registerDefaults(const Value::Dictionary& defaults)
{
    std::lock_guard lock(m_mutex);
    // Registering a key again replaces its earlier default; set values still take precedence when
    // reading.
    for (const auto& [key, value] : defaults)
        m_registered.insert_or_assign(key, value);
}

Value UserDefaults::object(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    followSandbox();
    // A value the user set shadows the registered default for the same key.
    if (auto it = m_values.find(key); it != m_values.end())
        return it->second;
    if (auto it = m_registered.find(key); it != m_registered.end())
        return it->second;
    return Value();
}

bool UserDefaults::boolForKey(std::string_view key) const { return object(key).boolValue(); }
int64_t UserDefaults::integerForKey(std::string_view key) const { return object(key).integerValue(); }
double UserDefaults::doubleForKey(std::string_view key) const { return object(key).doubleValue(); }
float UserDefaults::floatForKey(std::string_view key) const { return object(key).floatValue(); }
std::string UserDefaults::stringForKey(std::string_view key) const { return object(key).stringValue(); }

void UserDefaults::set(std::string_view key, Value value)
{
    std::lock_guard lock(m_mutex);
    followSandbox();
    // Removing a key that is not set returns early, with no write and no change to m_dirty.
    if (value.isNull()) {
        auto it = m_values.find(key);
        if (it == m_values.end())
            return;
        m_values.erase(it);
    } else {
        m_values.insert_or_assign(std::string(key), std::move(value));
    }
    // Marked dirty before the write, so a failing write leaves the flag for synchronize() to
    // retry.
    m_dirty = true;
    Error error;
    if (!writeLocked(&error))
        logLine("Cannot save the settings: %s", error.description.c_str());
}

bool UserDefaults::synchronize(Error* error)
{
    std::lock_guard lock(m_mutex);
    followSandbox();
    // With nothing dirty this answers true without touching the disk.
    return !m_dirty || writeLocked(error);
}

void UserDefaults::reload()
{
    std::lock_guard lock(m_mutex);
    // Re-resolved directly instead of through followSandbox, because loadLocked runs below in
    // every case anyway.
    if (m_followsSandbox)
        m_file = standardFile();
    loadLocked();
}

fs::path UserDefaults::file() const
{
    std::lock_guard lock(m_mutex);
    followSandbox();
    return m_file;
}
