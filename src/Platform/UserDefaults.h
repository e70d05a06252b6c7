#pragma once

// The application's settings: registered defaults under the values the user set.
// Every set is written through at once to a JSON file (atomically, so a crash never
// leaves a torn file); a file that cannot be read counts as empty and is logged.
// Thread-safe.

#include "Value.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

class UserDefaults {
public:
    // The defaults file "Defaults.json" in Sandbox::preferences(). When that folder
    // changes (a new $TESSARO2_HOME) the instance moves to the new file; registered
    // defaults stay, as they belong to the process.
    static UserDefaults& standard();

    explicit UserDefaults(std::filesystem::path file);

    // Values answered for keys the user has not set; they are never written.
    void registerDefaults(const Value::Dictionary& defaults);

    // The set value, else the registered one, else null.
    Value object(std::string_view key) const;
    // Lenient readings of object(key) (Value.h); absent keys read NO, 0 and "".
    bool boolForKey(std::string_view key) const;
    int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    float floatForKey(std::string_view key) const;
    std::string stringForKey(std::string_view key) const;

    // Setting null removes the key. A failed write is logged and retried by synchronize().
    void set(std::string_view key, Value value);
    void setBool(std::string_view key, bool value) { set(key, Value(value)); }
    void setInteger(std::string_view key, int64_t value) { set(key, Value(value)); }
    void setDouble(std::string_view key, double value) { set(key, Value(value)); }
    void setString(std::string_view key, std::string value) { set(key, Value(std::move(value))); }
    void removeObject(std::string_view key) { set(key, Value()); }

    // Writes what an earlier failed write left unsaved; true when everything is on disk.
    bool synchronize(Error* error = nullptr);
    // Re-reads the file, dropping unsaved changes.
    void reload();

    std::filesystem::path file() const;

private:
    void followSandbox() const;
    void loadLocked() const;
    void setAsideUnreadableLocked() const;
    bool writeLocked(Error* error) const;

    mutable std::mutex m_mutex;
    mutable std::filesystem::path m_file;
    mutable Value::Dictionary m_values;
    Value::Dictionary m_registered;
    mutable bool m_dirty = false;
    bool m_followsSandbox = false;
};
