/*
 * Keeps the user's activity records in one array held by a single process-wide instance, which
 * reads the file on first use and writes the whole array back after every change. The record
 * methods stamp a copy of the track with its type, append it and save.
 */
#include "MeActivitySharedClass.h"

#include "AtomicFile.h"
#include "KeyedArchive.h"
#include "Log.h"
#include "Sandbox.h"

namespace fs = std::filesystem;

MeActivitySharedClass& MeActivitySharedClass::sharedClass()
{
    // Built once on first call and never deleted; getData runs inside the initializer, so the
    // first caller already sees the file's contents.
    static MeActivitySharedClass* shared = [] {
        auto* made = new MeActivitySharedClass();
        made->getData();
        return made;
    }();
    return *shared;
}

fs::path MeActivitySharedClass::persistentPath() { return Sandbox::documents() / "Activity"; }

fs::path MeActivitySharedClass::activityFile() { return persistentPath() / "ActivityInfo.plist"; }

void MeActivitySharedClass::getData()
{
    std::error_code ec;
    // Errors land in ec and are not checked: a folder that cannot be made only makes the read
    // below fail, and the list starts empty.
    fs::create_directories(persistentPath(), ec);
    // Cleared first, so rereading a missing or damaged file leaves an empty list rather than the
    // old one.
    m_arrActivities.clear();
    std::string bytes;
    if (!fs::exists(activityFile(), ec) || !readWholeFile(activityFile(), bytes))
        return;
    Error error;
    std::optional<Value> list = KeyedArchive::unarchiveFile(bytes, &error);
    if (!list || !list->isArray()) {
        logLine("The activity list could not be read and starts empty: %s",
            list ? "it holds no list" : error.description.c_str());
        return;
    }
    // Entries that are not dictionaries are skipped without a message.
    for (const Value& record : list->array())
        if (record.isDictionary())
            m_arrActivities.push_back(record);
}

bool MeActivitySharedClass::savedata(Error* error)
{
    std::error_code ec;
    fs::create_directories(persistentPath(), ec);
    Error writeError;
    if (!writeFileAtomically(activityFile(), KeyedArchive::archiveFile(Value(m_arrActivities)), &writeError)) {
        logLine("The activity list could not be saved: %s", writeError.description.c_str());
        return fail(error, writeError);
    }
    return true;
}

void MeActivitySharedClass::recordLike(Value track)
{
    // The flag is stored as 1, not as a bool.
    track.set("user_favorite", 1);
    track.set("type", "like");
    // A song opened from an earlier comment carries that comment's text.
    track.erase("comment");
    m_arrActivities.push_back(std::move(track));
    // The result of savedata is not checked: after a failed write the record stays in memory and
    // is written with the whole list at the next save.
    savedata();
}

void MeActivitySharedClass::recordComment(Value track, const std::string& comment)
{
    track.set("type", "comment");
    track.set("comment", comment);
    m_arrActivities.push_back(std::move(track));
    savedata();
}

void MeActivitySharedClass::removeActivityAtIndex(size_t index)
{
    // An out-of-range index changes nothing and writes nothing.
    if (index >= m_arrActivities.size())
        return;
    m_arrActivities.erase(m_arrActivities.begin() + std::ptrdiff_t(index));
    savedata();
}
