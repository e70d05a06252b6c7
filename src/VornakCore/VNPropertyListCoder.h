#pragma once

// A keyed coder that keeps everything in one property-list dictionary and saves it as
// a binary property list. Objects write themselves in through encodeWithCoder; nested
// objects become nested dictionaries, arrays of objects arrays of dictionaries, dates
// their ISO date-time text ("2013-05-04T17:30:00Z"). Property-list values (text, data,
// numbers, and arrays and dictionaries of them) are stored as they are.
// A coder belongs to one thread at a time.

#include "DateCalendar.h"
#include "Error.h"
#include "Value.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

class VNPropertyListCoder;

// An object that can write itself into a keyed coder.
class VNCoding {
public:
    virtual ~VNCoding() = default;
    virtual void encodeWithCoder(VNPropertyListCoder& coder) const = 0;
};

class VNPropertyListCoder {
public:
    VNPropertyListCoder() = default;

    // A coder holding the dictionary stored in the file; null when the file cannot be
    // read, or (after logging why) when it holds no property-list dictionary.
    static std::unique_ptr<VNPropertyListCoder> coderWithContentsOfURL(const std::filesystem::path& url);

    // Saves the dictionary as a binary property list (bplist00). Atomically: written
    // beside the file and renamed over it, so a failure leaves the old file whole.
    bool writeToURL(const std::filesystem::path& url, bool atomically, Error* error = nullptr) const;

    Value::Dictionary propertyList() const { return m_propertyList; }
    void setPropertyList(Value::Dictionary propertyList) { m_propertyList = std::move(propertyList); }

    bool allowsKeyedCoding() const { return true; }

    // The dictionary that a fresh coder collects when the object encodes itself into it.
    static Value::Dictionary propertyListOf(const VNCoding& object);

    // Encoding. A null value stores nothing under the key.
    void encodeObject(const Value& value, std::string_view key);
    void encodeObject(const VNCoding& object, std::string_view key);
    void encodeObject(std::span<const VNCoding* const> objects, std::string_view key);
    void encodeObject(DateCalendar::Date date, std::string_view key);
    // Conditional references are not kept: nothing is stored.
    void encodeConditionalObject(const VNCoding* object, std::string_view key);
    void encodeBool(bool value, std::string_view key);
    void encodeInt(int value, std::string_view key);
    void encodeInt32(int32_t value, std::string_view key);
    void encodeInt64(int64_t value, std::string_view key);
    void encodeInteger(long value, std::string_view key);
    void encodeFloat(float value, std::string_view key);
    void encodeDouble(double value, std::string_view key);
    void encodeBytes(const uint8_t* bytes, size_t length, std::string_view key);

    // Decoding: the stored value as it is (null when absent; a date comes back as its
    // text, an encoded object as its dictionary), or the number it reads as (0 when absent).
    bool containsValueForKey(std::string_view key) const;
    const Value& decodeObjectForKey(std::string_view key) const;
    bool decodeBoolForKey(std::string_view key) const;
    int decodeIntForKey(std::string_view key) const;
    int32_t decodeInt32ForKey(std::string_view key) const;
    int64_t decodeInt64ForKey(std::string_view key) const;
    long decodeIntegerForKey(std::string_view key) const;
    float decodeFloatForKey(std::string_view key) const;
    double decodeDoubleForKey(std::string_view key) const;
    // The stored bytes when the value is data (valid until the key changes), else null;
    // length is set either way.
    const uint8_t* decodeBytesForKey(std::string_view key, size_t* length) const;

private:
    void store(std::string_view key, Value value);

    Value::Dictionary m_propertyList;
};
