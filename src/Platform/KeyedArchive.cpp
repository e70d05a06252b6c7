/*
 * Converts a Value tree to and from the keyed-archive layout stored in a binary property list.
 * Archiver flattens the tree into one "$objects" array in which slot 0 holds "$null" and every
 * other value gets a slot, referred to by its index as a UID. Strings and class descriptions are
 * stored once and shared. finish wraps the array with the header keys and the root reference.
 * Unarchiver walks the layout back from the "$top" root, guarding against cycles, excess depth and
 * runaway expansion. archiveFile and unarchiveFile add an outer layer: the archive's bytes as the
 * data root of another property list.
 */
#include "KeyedArchive.h"

#include "ValidUtf8.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr double kSince2001 = 978307200.0; // 2001-01-01 in seconds since 1970
// Shared depth cap: past it the archiver writes a nil reference for the subtree, while the
// unarchiver fails the whole decode.
constexpr int kMaxDepth = 256;

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The string is built from the reported length rather than up to a NUL, since binary output holds
// zero bytes; a failed conversion yields an empty string.
std::string binaryBytes(plist_t root)
{
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    plist_to_bin_free(bytes);
    return out;
}

// Builds "$objects": each value once, text uniqued, each class once.
class Archiver {
public:
    // Slot 0 is reserved for "$null", so reference 0 means nil in both directions: the unarchiver
    // treats any index at or below 0 as nil.
    Archiver()
        : m_objects(plist_new_array())
    {
        plist_array_append_item(m_objects.get(), plist_new_string("$null"));
    }

    // Returns the slot index of the value's object; 0 for Null and for anything nested deeper than
    // kMaxDepth.
    uint64_t add(const Value& value, int depth)
    {
        if (depth > kMaxDepth)
            return 0;
        switch (value.type()) {
        case Value::Type::Null:
            return 0;
        case Value::Type::Bool:
            return append(plist_new_bool(value.boolValue()));
        case Value::Type::Integer:
            return append(plist_new_uint(uint64_t(value.integerValue())));
        case Value::Type::Double:
            return append(plist_new_real(value.doubleValue()));
        case Value::Type::String:
            return text(*value.asString());
        case Value::Type::Data: {
            const Value::Data& data = *value.asData();
            return append(plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
        }
        case Value::Type::Date: {
            plist_t date = plist_new_dict();
            // Dates are stored relative to 2001: a secondsSince1970 of 978307260 writes NS.time
            // 60, and decoding adds kSince2001 back.
            plist_dict_set_item(date, "NS.time", plist_new_real(value.asDate()->secondsSince1970 - kSince2001));
            plist_dict_set_item(date, "$class", plist_new_uid(classReference("NSDate", { "NSDate", "NSObject" })));
            return append(date);
        }
        case Value::Type::Array: {
            // The container takes its index before its elements, as the archiver numbers them.
            const uint64_t index = append(plist_new_dict());
            plist_t references = plist_new_array();
            for (const Value& element : *value.asArray())
                plist_array_append_item(references, plist_new_uid(add(element, depth + 1)));
            // The placeholder is looked up again by its index and filled in now that the elements
            // have their own slots after it.
            plist_t array = plist_array_get_item(m_objects.get(), uint32_t(index));
            plist_dict_set_item(array, "NS.objects", references);
            plist_dict_set_item(array, "$class",
                plist_new_uid(classReference("NSMutableArray", { "NSMutableArray", "NSArray", "NSObject" })));
            return index;
        }
        case Value::Type::Dictionary: {
            const uint64_t index = append(plist_new_dict());
            plist_t keys = plist_new_array();
            plist_t objects = plist_new_array();
            for (const auto& [key, element] : *value.asDictionary()) {
                // Keys go through text, so a key and an equal string value share one slot: key "a"
                // and value "a" both refer to the same index.
                plist_array_append_item(keys, plist_new_uid(text(key)));
                plist_array_append_item(objects, plist_new_uid(add(element, depth + 1)));
            }
            plist_t dictionary = plist_array_get_item(m_objects.get(), uint32_t(index));
            plist_dict_set_item(dictionary, "NS.keys", keys);
            plist_dict_set_item(dictionary, "NS.objects", objects);
            plist_dict_set_item(dictionary, "$class",
                plist_new_uid(
                    classReference("NSMutableDictionary", { "NSMutableDictionary", "NSDictionary", "NSObject" })));
            return index;
        }
        }
        return 0;
    }

    std::string finish(uint64_t root)
    {
        PlistPtr archive(plist_new_dict());
        plist_dict_set_item(archive.get(), "$version", plist_new_uint(100000));
        plist_dict_set_item(archive.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
        plist_t top = plist_new_dict();
        plist_dict_set_item(top, "root", plist_new_uid(root));
        plist_dict_set_item(archive.get(), "$top", top);
        // Ownership of "$objects" moves into the archive here, so an Archiver is good for one
        // finish.
        plist_dict_set_item(archive.get(), "$objects", m_objects.release());
        return binaryBytes(archive.get());
    }

private:
    uint64_t append(plist_t node)
    {
        plist_array_append_item(m_objects.get(), node);
        // The new node's index is the array's size less one, the value every reference to it will
        // carry.
        return plist_array_get_size(m_objects.get()) - 1;
    }

    uint64_t text(const std::string& string)
    {
        if (auto found = m_texts.find(string); found != m_texts.end())
            return found->second;
        // A binary property list holds text as ASCII or UTF-16: bytes that are not
        // UTF-8 are replaced as the value's own property-list writer replaces them.
        return m_texts[string] = append(plist_new_string(validUtf8(string).c_str()));
    }

    // Looked up by name only: the ancestry list matters on the first call for a name and is
    // ignored afterwards.
    uint64_t classReference(const std::string& name, std::vector<std::string> ancestry)
    {
        if (auto found = m_classes.find(name); found != m_classes.end())
            return found->second;
        plist_t description = plist_new_dict();
        plist_t classes = plist_new_array();
        for (const std::string& each : ancestry)
            plist_array_append_item(classes, plist_new_string(each.c_str()));
        plist_dict_set_item(description, "$classes", classes);
        plist_dict_set_item(description, "$classname", plist_new_string(name.c_str()));
        return m_classes[name] = append(description);
    }

    PlistPtr m_objects;
    std::map<std::string, uint64_t> m_texts;
    std::map<std::string, uint64_t> m_classes;
};

// Unfolds the object graph from the root. References read as integers here (the
// property-list reader keeps UIDs as numbers); where a reference stands is fixed by
// the layout, so nothing is lost.
class Unarchiver {
public:
    // The budget caps how many objects one unarchive may decode: with 10 objects it allows 10 * 16
    // + 1024 = 1184. This bounds the work when shared references make a small archive unfold into
    // a much larger tree.
    explicit Unarchiver(const Value::Array& objects)
        : m_objects(objects)
        , m_inProgress(objects.size(), false)
        , m_budget(objects.size() * 16 + 1024)
    {
    }

    bool decode(const Value& reference, Value& out, int depth)
    {
        // A reference that is not an integer or points outside the array, including slot 0,
        // decodes to nil and still counts as success.
        if (!reference.isInteger()) {
            out = Value();
            return true;
        }
        const int64_t index = reference.integerValue();
        if (index <= 0 || uint64_t(index) >= m_objects.size()) {
            out = Value();
            return true;
        }
        // Failure comes only from depth, budget or a cycle. m_inProgress marks the objects on the
        // current path, so an object reached again through its own contents fails, while one
        // shared by two siblings decodes twice.
        if (depth > kMaxDepth || m_budget == 0 || m_inProgress[size_t(index)])
            return false;
        --m_budget;
        const Value& object = m_objects[size_t(index)];
        if (!object.isDictionary() || !object.contains("$class")) {
            // A dictionary without a class is a class description or damage: nil.
            out = object.isDictionary() || object.isArray() ? Value() : object;
            return true;
        }
        m_inProgress[size_t(index)] = true;
        const bool ok = decodeObject(object, out, depth);
        m_inProgress[size_t(index)] = false;
        return ok;
    }

private:
    std::string className(const Value& object) const
    {
        const Value& reference = object["$class"];
        // A missing or out-of-range class reference yields an empty name, which decodeObject turns
        // into nil.
        if (!reference.isInteger() || reference.integerValue() <= 0
            || uint64_t(reference.integerValue()) >= m_objects.size())
            return {};
        return m_objects[size_t(reference.integerValue())]["$classname"].stringValue();
    }

    bool decodeObject(const Value& object, Value& out, int depth)
    {
        const std::string name = className(object);
        // Sets and ordered sets come back as arrays in the order of NS.objects.
        if (name == "NSArray" || name == "NSMutableArray" || name == "NSSet" || name == "NSMutableSet"
            || name == "NSOrderedSet" || name == "NSMutableOrderedSet") {
            Value::Array array;
            for (const Value& reference : object["NS.objects"].array())
                if (!decode(reference, array.emplace_back(), depth + 1))
                    return false;
            out = std::move(array);
        } else if (name == "NSDictionary" || name == "NSMutableDictionary") {
            const Value::Array& keys = object["NS.keys"].array();
            const Value::Array& values = object["NS.objects"].array();
            Value::Dictionary dictionary;
            // Only as many pairs as the shorter list holds are read. Pairs whose key is not a
            // string are skipped, and a repeated key keeps the last value decoded.
            for (size_t i = 0; i < std::min(keys.size(), values.size()); ++i) {
                Value key;
                if (!decode(keys[i], key, depth + 1))
                    return false;
                if (!key.isString())
                    continue;
                if (!decode(values[i], dictionary[*key.asString()], depth + 1))
                    return false;
            }
            out = std::move(dictionary);
        } else if (name == "NSString" || name == "NSMutableString") {
            out = object["NS.string"].isString() ? object["NS.string"] : Value();
        } else if (name == "NSData" || name == "NSMutableData") {
            out = object["NS.data"].isData() ? object["NS.data"] : Value();
        } else if (name == "NSDate") {
            out = Value::Date { object["NS.time"].doubleValue() + kSince2001 };
        } else {
            out = Value();
        }
        return true;
    }

    const Value::Array& m_objects;
    std::vector<bool> m_inProgress;
    size_t m_budget;
};

Error damaged(const std::string& why) { return Error::cocoa(4864, "The archive is damaged: " + why); }

} // namespace

namespace KeyedArchive {

std::string archivedData(const Value& root)
{
    Archiver archiver;
    const uint64_t reference = archiver.add(root, 0);
    return archiver.finish(reference);
}

std::optional<Value> unarchive(std::string_view bytes, Error* error)
{
    Error readError;
    std::optional<Value> archive = Value::fromPropertyList(bytes, &readError);
    if (!archive) {
        fail(error, readError);
        return std::nullopt;
    }
    // Only the archiver name and an array of objects are checked here; the root reference is
    // judged by decode.
    if ((*archive)["$archiver"].stringValue() != "NSKeyedArchiver" || !(*archive)["$objects"].isArray()) {
        fail(error, damaged("it is no keyed archive"));
        return std::nullopt;
    }
    Unarchiver unarchiver((*archive)["$objects"].array());
    Value root;
    // decode returns false only for a cycle, too great a depth or an exhausted budget, hence this
    // message.
    if (!unarchiver.decode((*archive)["$top"]["root"], root, 0)) {
        fail(error, damaged("its objects refer to themselves or unfold without end"));
        return std::nullopt;
    }
    return root;
}

// The keyed archive's bytes become the data root of a second binary property list; unarchiveFile
// undoes both layers.
std::string archiveFile(const Value& root)
{
    const std::string archive = archivedData(root);
    return Value(Value::Data(archive.begin(), archive.end())).toPropertyList(Value::PropertyListFormat::Binary);
}

std::optional<Value> unarchiveFile(std::string_view bytes, Error* error)
{
    Error readError;
    std::optional<Value> file = Value::fromPropertyList(bytes, &readError);
    if (!file) {
        fail(error, readError);
        return std::nullopt;
    }
    // A file whose root is anything but data is rejected before the inner archive is parsed.
    const Value::Data* data = file->asData();
    if (!data) {
        fail(error, damaged("its root is not data"));
        return std::nullopt;
    }
    return unarchive(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), error);
}

} // namespace KeyedArchive
