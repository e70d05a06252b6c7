#pragma once

// The user's own community activity as kept on this computer: every song the user
// liked and every comment the user posted, in the order they happened. A record is
// the service's track object (its "user" holds the author's "id") plus "type"
// ("like" or "comment"), "user_favorite" = 1 for a like and "comment" = the text.
//
// The list lives in Documents/Activity/ActivityInfo.plist: a binary property list
// whose root is one data object, a keyed archive of the list (KeyedArchive.h). Each
// save replaces the whole file atomically, so a crash keeps the previous list; a
// missing or damaged file reads as an empty list and is rewritten whole at the next
// save.
//
// Main thread only.

#include "Error.h"
#include "Value.h"

#include <filesystem>

class MeActivitySharedClass {
public:
    // The process's list; the first call reads the file.
    static MeActivitySharedClass& sharedClass();
    // Documents/Activity.
    static std::filesystem::path persistentPath();
    static std::filesystem::path activityFile();

    // Reads the file again (an empty list when it is missing or damaged).
    void getData();
    // Writes the whole list; false, with the reason logged, when the file could not be written.
    bool savedata(Error* error = nullptr);

    const Value::Array& arrActivities() const { return m_arrActivities; }
    void setArrActivities(Value::Array activities) { m_arrActivities = std::move(activities); }

    // Records an activity of the user on `track` (the service's track object) and saves.
    void recordLike(Value track);
    void recordComment(Value track, const std::string& comment);
    // Removes the record at `index` (out of range: nothing) and saves.
    void removeActivityAtIndex(size_t index);

private:
    MeActivitySharedClass() = default;
    Value::Array m_arrActivities;
};
