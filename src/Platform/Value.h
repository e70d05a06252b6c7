#pragma once

// One value type for everything stored as a property list or as JSON: session files,
// kit descriptors, bundle schemes, user defaults, notification user info.
//
// The numeric getters are lenient the way the stored files expect: a number, a bool
// or a numeric string all answer integerValue/doubleValue/boolValue; a string is read
// by its leading numeric prefix and gives 0 when it has none; the answer is never NaN
// or infinite. stringValue() answers only strings. A missing dictionary key or a
// wrong container type reads as null, so lookups chain without checks:
//     int tempo = value["Session"]["Tempo"].intValue();

#include "Error.h"

#include <compare>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class Value {
public:
    enum class Type { Null, Bool, Integer, Double, String, Data, Date, Array, Dictionary };

    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value, std::less<>>;
    using Data = std::vector<uint8_t>;
    // A point in time as seconds since 1970-01-01 00:00:00 UTC.
    struct Date {
        double secondsSince1970 = 0;
        auto operator<=>(const Date&) const = default;
    };

    enum class PropertyListFormat { XML, Binary };

    Value() = default;
    Value(std::nullptr_t) { }
    Value(bool b)
        : m_storage(b)
    {
    }
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T i)
        : m_storage(int64_t(i))
    {
    }
    template <std::floating_point T>
    Value(T d)
        : m_storage(double(d))
    {
    }
    Value(const char* s)
        : m_storage(std::string(s ? s : ""))
    {
    }
    Value(std::string_view s)
        : m_storage(std::string(s))
    {
    }
    Value(std::string s)
        : m_storage(std::move(s))
    {
    }
    Value(Data d)
        : m_storage(std::move(d))
    {
    }
    Value(Date d)
        : m_storage(d)
    {
    }
    Value(Array a)
        : m_storage(std::move(a))
    {
    }
    Value(Dictionary d)
        : m_storage(std::move(d))
    {
    }

    Type type() const { return Type(m_storage.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isDouble() const { return type() == Type::Double; }
    bool isNumber() const { return isInteger() || isDouble() || isBool(); }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }

    // Lenient readings (see the top of this file).
    bool boolValue() const;
    int64_t integerValue() const;
    int32_t intValue() const; // clamped to the 32-bit range
    double doubleValue() const;
    float floatValue() const;
    // The text of a string value; `fallback` for every other type.
    std::string stringValue(std::string_view fallback = {}) const;

    // Typed access: null when the value holds another type.
    const std::string* asString() const { return std::get_if<std::string>(&m_storage); }
    const Data* asData() const { return std::get_if<Data>(&m_storage); }
    const Date* asDate() const { return std::get_if<Date>(&m_storage); }
    const Array* asArray() const { return std::get_if<Array>(&m_storage); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&m_storage); }
    Array* asArray() { return std::get_if<Array>(&m_storage); }
    Dictionary* asDictionary() { return std::get_if<Dictionary>(&m_storage); }

    // The contents, or an empty container when the value holds another type.
    const Array& array() const;
    const Dictionary& dictionary() const;

    // Read lookups: null for a missing key, an index out of range or another type.
    const Value& operator[](std::string_view key) const;
    const Value& operator[](size_t index) const;
    bool contains(std::string_view key) const;
    size_t size() const; // elements of an array or dictionary, else 0

    // Writes: turn a value of another type into an empty dictionary (array) first.
    Value& set(std::string_view key, Value value);
    void erase(std::string_view key);
    Value& append(Value value);

    bool operator==(const Value&) const = default;

    // What any reader of JSON or a property list accepts: text or bytes beyond
    // kMaxReadBytes are refused unread, and containers nested deeper than kMaxNesting
    // are refused before the parser sees them, so no reader and no recursive walk of
    // what one returns (copy, destruction, writing) goes deeper. Every JSON document and
    // property list from outside is read through fromJSON or fromPropertyList.
    static constexpr int kMaxNesting = 512;
    static constexpr size_t kMaxReadBytes = size_t(64) << 20;

    // JSON through nlohmann-json. Data is written as base64 text and dates as
    // "yyyy-MM-ddTHH:mm:ssZ", since JSON has neither; NaN and infinity as null.
    // Refused (NSCocoaErrorDomain 3840, the description saying why): text that is not
    // JSON, a number no double holds (1e999), nesting or size past the limits above.
    static std::optional<Value> fromJSON(std::string_view text, Error* error = nullptr);
    std::string toJSON(bool pretty = false) const;

    // Property lists through libplist; reading detects XML or binary by itself.
    static std::optional<Value> fromPropertyList(std::string_view bytes, Error* error = nullptr);
    std::string toPropertyList(PropertyListFormat format = PropertyListFormat::XML) const;

    // File helpers; writing is atomic (AtomicFile.h). A file larger than kMaxReadBytes
    // is refused before it is read (POSIX EFBIG).
    static std::optional<Value> readJSONFile(const std::filesystem::path& path, Error* error = nullptr);
    static std::optional<Value> readPropertyListFile(const std::filesystem::path& path, Error* error = nullptr);
    bool writeJSONFile(const std::filesystem::path& path, Error* error = nullptr, bool pretty = true) const;
    bool writePropertyListFile(
        const std::filesystem::path& path, PropertyListFormat format, Error* error = nullptr) const;

    // The platform's lenient number reading of text: optional white space and sign,
    // digits with an optional fraction and exponent; 0 when there is no such prefix;
    // out-of-range results clamp to the largest finite value.
    static double parseDouble(std::string_view text);
    static int64_t parseInteger(std::string_view text);
    // True for text starting with optional white space and sign, then Y, y, T, t or
    // a non-zero digit after any leading zeros.
    static bool parseBool(std::string_view text);

private:
    std::variant<std::monostate, bool, int64_t, double, std::string, Data, Date, Array, Dictionary> m_storage;
};
