/*
 * Keeps an object's encoded values in one property-list dictionary, loads that dictionary from a
 * file and saves it back as a binary property list. Every encode call ends in store, which drops
 * nulls and replaces whatever the key held. Objects are encoded by a fresh coder through
 * propertyListOf, so nesting gives nested dictionaries, and storable turns dates to ISO text
 * wherever they sit. Decoding only looks keys up, answering a shared null value or zero when a key
 * is absent.
 */
#include "VNPropertyListCoder.h"

#include "AtomicFile.h"
#include "Log.h"

namespace {

// What a value is stored as: dates become their ISO text, in containers too.
Value storable(const Value& value)
{
    if (const Value::Date* date = value.asDate())
        return DateCalendar::ISODateTimeString(
            DateCalendar::Date(std::chrono::duration<double>(date->secondsSince1970)));
    if (const Value::Array* array = value.asArray()) {
        Value::Array out;
        out.reserve(array->size());
        // Null elements are dropped, not stored, so an array holding 1, null and a date comes out
        // with two elements: 1 and the date's text.
        for (const Value& element : *array)
            if (!element.isNull())
                out.push_back(storable(element));
        return out;
    }
    if (const Value::Dictionary* dictionary = value.asDictionary()) {
        Value::Dictionary out;
        for (const auto& [key, element] : *dictionary)
            if (!element.isNull())
                out.emplace(key, storable(element));
        return out;
    }
    return value;
}

} // namespace

std::unique_ptr<VNPropertyListCoder> VNPropertyListCoder::coderWithContentsOfURL(const std::filesystem::path& url)
{
    std::string bytes;
    // An unreadable file gives null without a log line of its own; only parsing failures are
    // logged here.
    if (!readWholeFile(url, bytes))
        return nullptr;
    Error error;
    std::optional<Value> root = Value::fromPropertyList(bytes, &error);
    // A readable property list whose root is an array or a scalar is treated like an unparsable
    // one: logged, and answered with null.
    if (root && !root->isDictionary()) {
        root.reset();
        error.description = "the property list holds no dictionary";
    }
    if (!root) {
        logLine("Can't deserialize URL %s. %s", url.c_str(), error.description.c_str());
        return nullptr;
    }
    auto coder = std::make_unique<VNPropertyListCoder>();
    coder->m_propertyList = std::move(*root->asDictionary());
    return coder;
}

bool VNPropertyListCoder::writeToURL(const std::filesystem::path& url, bool atomically, Error* error) const
{
    const std::string bytes = Value(m_propertyList).toPropertyList(Value::PropertyListFormat::Binary);
    // An empty result is taken as the serializer's failure; the dictionary is logged as JSON so
    // the refused content can be seen.
    if (bytes.empty()) {
        logLine("Can't serialize plist %s. %s", Value(m_propertyList).toJSON().c_str(), "libplist gave no output");
        return fail(error, Error::cocoa(3851, "The property list cannot be serialized"));
    }
    (void)atomically; // always: a property list is never left half written
    return writeFileAtomically(url, bytes, error);
}

Value::Dictionary VNPropertyListCoder::propertyListOf(const VNCoding& object)
{
    // A fresh coder for each object, so the nested object's keys never mix with the outer coder's
    // dictionary.
    VNPropertyListCoder coder;
    object.encodeWithCoder(coder);
    return std::move(coder.m_propertyList);
}

void VNPropertyListCoder::store(std::string_view key, Value value)
{
    // Storing null removes what the key held before, so encoding null over an earlier value leaves
    // the key absent instead of keeping the old value.
    if (value.isNull()) {
        m_propertyList.erase(std::string(key));
        return;
    }
    m_propertyList.insert_or_assign(std::string(key), std::move(value));
}

void VNPropertyListCoder::encodeObject(const Value& value, std::string_view key) { store(key, storable(value)); }

void VNPropertyListCoder::encodeObject(const VNCoding& object, std::string_view key)
{
    store(key, propertyListOf(object));
}

void VNPropertyListCoder::encodeObject(std::span<const VNCoding* const> objects, std::string_view key)
{
    Value::Array array;
    array.reserve(objects.size());
    // Null pointers in the span are skipped, so the stored array may be shorter than the span.
    for (const VNCoding* object : objects)
        if (object)
            array.emplace_back(propertyListOf(*object));
    store(key, std::move(array));
}

void VNPropertyListCoder::encodeObject(DateCalendar::Date date, std::string_view key)
{
    store(key, DateCalendar::ISODateTimeString(date));
}

void VNPropertyListCoder::encodeConditionalObject(const VNCoding*, std::string_view) { }

void VNPropertyListCoder::encodeBool(bool value, std::string_view key) { store(key, value); }
void VNPropertyListCoder::encodeInt(int value, std::string_view key) { store(key, value); }
void VNPropertyListCoder::encodeInt32(int32_t value, std::string_view key) { store(key, value); }
void VNPropertyListCoder::encodeInt64(int64_t value, std::string_view key) { store(key, value); }
void VNPropertyListCoder::encodeInteger(long value, std::string_view key) { store(key, value); }
void VNPropertyListCoder::encodeFloat(float value, std::string_view key) { store(key, value); }
void VNPropertyListCoder::encodeDouble(double value, std::string_view key) { store(key, value); }

void VNPropertyListCoder::encodeBytes(const uint8_t* bytes, size_t length, std::string_view key)
{
    // A null pointer stores empty data, whatever length says.
    store(key, Value::Data(bytes, bytes + (bytes ? length : 0)));
}

bool VNPropertyListCoder::containsValueForKey(std::string_view key) const
{
    return m_propertyList.find(key) != m_propertyList.end();
}

const Value& VNPropertyListCoder::decodeObjectForKey(std::string_view key) const
{
    // Every absent key answers a reference to this one static null value, so that reference stays
    // valid for the life of the program.
    static const Value null;
    const auto found = m_propertyList.find(key);
    return found == m_propertyList.end() ? null : found->second;
}

bool VNPropertyListCoder::decodeBoolForKey(std::string_view key) const { return decodeObjectForKey(key).boolValue(); }
int VNPropertyListCoder::decodeIntForKey(std::string_view key) const { return decodeObjectForKey(key).intValue(); }
int32_t VNPropertyListCoder::decodeInt32ForKey(std::string_view key) const
{
    return decodeObjectForKey(key).intValue();
}

int64_t VNPropertyListCoder::decodeInt64ForKey(std::string_view key) const
{
    return decodeObjectForKey(key).integerValue();
}

long VNPropertyListCoder::decodeIntegerForKey(std::string_view key) const
{
    // The 64-bit integer is narrowed to long, which keeps it whole only where long has 64 bits.
    return long(decodeObjectForKey(key).integerValue());
}

float VNPropertyListCoder::decodeFloatForKey(std::string_view key) const
{
    return decodeObjectForKey(key).floatValue();
}

double VNPropertyListCoder::decodeDoubleForKey(std::string_view key) const
{
    return decodeObjectForKey(key).doubleValue();
}

const uint8_t* VNPropertyListCoder::decodeBytesForKey(std::string_view key, size_t* length) const
{
    const Value::Data* data = decodeObjectForKey(key).asData();
    // length is written before the pointer is returned, and is 0 for absent or non-data values, so
    // callers can test either one.
    if (length)
        *length = data ? data->size() : 0;
    return data ? data->data() : nullptr;
}
