#pragma once

// The keyed archive: how the platform's keyed archiver stores a graph of objects in a
// binary property list, and the file form that wraps one archive as the data root of a
// second binary property list (the own-activity file keeps its list that way).
//
// Layout of an archive (outermost first):
//   { "$archiver": "NSKeyedArchiver", "$version": 100000,
//     "$top": { "root": UID },
//     "$objects": [ "$null", ... ] }
// Every object lives once in "$objects" and is referred to by its index as a UID:
// text, numbers, booleans and data stand there as they are; an array is
// { "NS.objects": [UID...], "$class": UID }, a dictionary
// { "NS.keys": [UID...], "NS.objects": [UID...], "$class": UID }, a date
// { "NS.time": seconds since 2001-01-01, "$class": UID }, and each class is
// { "$classname": ..., "$classes": [the class and its ancestors] }. UID 0 is nil.
//
// Reading is for files from outside: a reference out of range reads as nil, an object
// of a class this coder does not know reads as nil, a cycle or an object graph that
// would unfold into far more values than the archive holds is refused.
//
// Pure functions; any thread.

#include "Error.h"
#include "Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace KeyedArchive {

// The archive of `root` as binary property-list bytes. Arrays and dictionaries are
// archived as their mutable classes; a null value is archived as nil.
std::string archivedData(const Value& root);

// The root object of an archive; nullopt (with an error) when the bytes are no
// property list or not a keyed archive, or the archive holds a cycle.
std::optional<Value> unarchive(std::string_view bytes, Error* error = nullptr);

// The file form: a binary property list whose root is one data object, the archive.
std::string archiveFile(const Value& root);
std::optional<Value> unarchiveFile(std::string_view bytes, Error* error = nullptr);

} // namespace KeyedArchive
