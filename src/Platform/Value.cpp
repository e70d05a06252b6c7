/*
 * Implements a dynamic value (null, bool, integer, double, string, data, date, array, dictionary)
 * with lenient number and bool readings, container accessors that answer a shared empty or null
 * value on a type mismatch, and conversion to and from JSON (nlohmann) and property lists
 * (libplist). Reading caps the byte count, then runs text or byte pre-scans that refuse input
 * nested too deeply, or expanding too far, before the library parses it. The library tree is then
 * turned into a Value by recursive converters with their own depth cap. Writing builds the library
 * tree from the Value and hands the bytes to writeFileAtomically.
 */
#include "Value.h"

#include "AtomicFile.h"
#include "ValidUtf8.h"

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// The recursive converters count the root as depth 0 and fail as soon as a nested value would pass
// this cap.
constexpr int kMaxDepth = Value::kMaxNesting;

// Seconds between 1970-01-01 and the property-list epoch 2001-01-01.
constexpr double kPropertyListEpoch = 978307200.0;

// The const subscripts answer this shared null for a missing key or index, so they can return a
// reference without allocating; it lives until the program ends.
const Value& nullValue()
{
    static const Value null;
    return null;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int64_t clampToInteger(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775807.0)
        return INT64_MAX;
    if (d <= -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(d);
}

// NaN reads as 0 and infinities as plus or minus DBL_MAX, so doubleValue and parseDouble never
// hand out a non-finite number.
double finiteOrClamped(double d)
{
    if (std::isnan(d))
        return 0;
    if (std::isinf(d))
        return d > 0 ? DBL_MAX : -DBL_MAX;
    return d;
}

std::string isoDate(const Value::Date& date)
{
    // Uses floor rather than truncation, so -0.5 seconds prints as the last second before 1970
    // rather than as midnight. Fractional seconds are dropped, and gmtime_r gives UTC to match the
    // trailing Z.
    const time_t seconds = time_t(std::floor(date.secondsSince1970));
    struct tm parts;
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Standard base64 with '=' padding, used because JSON has no binary type. Each full group of three
// bytes becomes four characters, and a tail of one or two bytes is padded. For "Ma" (0x4D 0x61), n
// is 0x4D6100; its 6-bit groups 19, 22 and 4 give "TWE", and one '=' completes "TWE=".
std::string base64(const Value::Data& data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Reserves the exact output length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t n = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i < data.size()) {
        uint32_t n = uint32_t(data[i]) << 16;
        if (i + 1 < data.size())
            n |= uint32_t(data[i + 1]) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// JSON --------------------------------------------------------------------------

using Json = nlohmann::json;

// Returns false when nesting passes kMaxDepth, or for a JSON type the switch does not handle.
bool fromJson(const Json& json, Value& out, int depth)
{
    if (depth > kMaxDepth)
        return false;
    switch (json.type()) {
    case Json::value_t::null:
    // A discarded value is treated exactly like null.
    case Json::value_t::discarded:
        out = Value();
        return true;
    case Json::value_t::boolean:
        out = json.get<bool>();
        return true;
    case Json::value_t::number_integer:
        out = json.get<int64_t>();
        return true;
    case Json::value_t::number_unsigned: {
        const uint64_t u = json.get<uint64_t>();
        // Unsigned numbers above INT64_MAX become doubles instead of wrapping negative. For
        // example, 18446744073709551615 reads as about 1.8e19 and loses its low digits.
        out = u <= uint64_t(INT64_MAX) ? Value(int64_t(u)) : Value(double(u));
        return true;
    }
    case Json::value_t::number_float:
        out = json.get<double>();
        return true;
    case Json::value_t::string:
        out = json.get_ref<const std::string&>();
        return true;
    case Json::value_t::binary:
        out = Value::Data(json.get_binary().begin(), json.get_binary().end());
        return true;
    case Json::value_t::array: {
        Value::Array array;
        array.reserve(json.size());
        for (const Json& element : json) {
            // emplace_back adds a null element that is filled in place; on failure the function
            // returns before out is assigned, so out keeps its earlier value.
            if (!fromJson(element, array.emplace_back(), depth + 1))
                return false;
        }
        out = std::move(array);
        return true;
    }
    case Json::value_t::object: {
        Value::Dictionary dictionary;
        for (auto it = json.begin(); it != json.end(); ++it) {
            if (!fromJson(it.value(), dictionary[it.key()], depth + 1))
                return false;
        }
        out = std::move(dictionary);
        return true;
    }
    }
    return false;
}

// Data and Date have no JSON type. Data becomes a base64 string and a date an ISO 8601 UTC string,
// so reading the JSON back yields strings, not the original types.
Json toJson(const Value& value)
{
    switch (value.type()) {
    case Value::Type::Null:
        return nullptr;
    case Value::Type::Bool:
        return value.boolValue();
    case Value::Type::Integer:
        return value.integerValue();
    case Value::Type::Double:
        return value.doubleValue();
    case Value::Type::String:
        return *value.asString();
    case Value::Type::Data:
        return base64(*value.asData());
    case Value::Type::Date:
        return isoDate(*value.asDate());
    case Value::Type::Array: {
        Json array = Json::array();
        for (const Value& element : *value.asArray())
            array.push_back(toJson(element));
        return array;
    }
    case Value::Type::Dictionary: {
        Json object = Json::object();
        for (const auto& [key, element] : *value.asDictionary())
            object[key] = toJson(element);
        return object;
    }
    }
    // Reached only if type() answers something outside the listed enumerators.
    return nullptr;
}

// Whether JSON text opens more than `limit` arrays and objects inside one another,
// counted without parsing (brackets inside strings count for nothing): the parser
// would build such a tree whole before anything could refuse it. Malformed text is
// left for the parser.
bool jsonNestsDeeperThan(std::string_view text, size_t limit)
{
    // For the text [{"a":"]]"}] the depth reaches 2; the brackets inside the quoted string are
    // never counted.
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so \" inside a string does not end it.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            // A stray closer at depth 0 leaves the unsigned counter at 0 instead of wrapping it.
            depth -= depth > 0;
        }
    }
    return false;
}

// Property lists -----------------------------------------------------------------

struct PlistDeleter {
    // PlistPtr owns a libplist tree, so each return path in fromPropertyList and toPropertyList
    // frees it.
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Uses the same depth rule as fromJson, adding one level for each array item or dictionary value.
bool fromPlist(plist_t node, Value& out, int depth)
{
    if (depth > kMaxDepth)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = b != 0;
        return true;
    }
    case PLIST_UINT: {
        // The library keeps every integer as 64 unsigned bits; negative ones come back
        // as their two's complement.
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Casting back to signed recovers negative numbers: a stored all-ones uint64 reads as -1.
        out = int64_t(u);
        return true;
    }
    case PLIST_UID: {
        // A UID reads as a plain integer; toPropertyList has no UID case, so it is written back as
        // an ordinary integer.
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        out = int64_t(u);
        return true;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        out = d;
        return true;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // The length-based constructor keeps any bytes after an embedded zero; a null pointer
        // reads as an empty string.
        out = std::string(text ? text : "", text ? size_t(length) : 0);
        return true;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        out = bytes ? Value::Data(bytes, bytes + length) : Value::Data();
        return true;
    }
    case PLIST_DATE: {
        int32_t seconds = 0, microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // Example: 0 seconds and 500000 microseconds give 978307200.5 seconds since 1970.
        out = Value::Date { double(seconds) + double(microseconds) / 1e6 + kPropertyListEpoch };
        return true;
    }
    case PLIST_ARRAY: {
        Value::Array array;
        const uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            if (!fromPlist(plist_array_get_item(node, i), array.emplace_back(), depth + 1))
                return false;
        }
        out = std::move(array);
        return true;
    }
    case PLIST_DICT: {
        Value::Dictionary dictionary;
        plist_dict_iter iterator = nullptr;
        // libplist allocates the iterator and each key string; both are released with std::free
        // whether the loop finishes or breaks.
        plist_dict_new_iter(node, &iterator);
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            // A null item marks the end of the iteration; the key from that call is freed as well.
            if (!item) {
                std::free(key);
                break;
            }
            // A null key fails the whole dictionary, just as a failed value does.
            ok = key && fromPlist(item, dictionary[key], depth + 1);
            std::free(key);
            if (!ok)
                break;
        }
        std::free(iterator);
        if (!ok)
            return false;
        out = std::move(dictionary);
        return true;
    }
    // Any node type not listed above reads as null rather than failing the parse.
    default:
        out = Value();
        return true;
    }
}

// Null has no property-list form: it is left out of dictionaries and arrays.
plist_t toPlist(const Value& value)
{
    switch (value.type()) {
    case Value::Type::Null:
        return nullptr;
    case Value::Type::Bool:
        return plist_new_bool(value.boolValue());
    case Value::Type::Integer:
        // Negative integers are stored as their two's complement, which fromPlist reverses.
        return plist_new_uint(uint64_t(value.integerValue()));
    case Value::Type::Double:
        return plist_new_real(value.doubleValue());
    case Value::Type::String:
        // validUtf8 replaces bytes that are not valid UTF-8 with U+FFFD before the text reaches
        // libplist.
        return plist_new_string(validUtf8(*value.asString()).c_str());
    case Value::Type::Data: {
        const Value::Data& data = *value.asData();
        return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case Value::Type::Date: {
        // Example: secondsSince1970 of 978307200.25 gives since2001 = 0.25, whole 0 and 250000
        // microseconds. A value of -0.25 gives whole -1 and 750000 microseconds, because floor
        // keeps the fraction non-negative.
        const double since2001 = value.asDate()->secondsSince1970 - kPropertyListEpoch;
        // Clamped to the int32 range that plist_new_date takes, so dates more than about 68 years
        // from 2001 stick at the nearest edge.
        const double whole = std::clamp(std::floor(since2001), double(INT32_MIN), double(INT32_MAX));
        // Rounding a fraction just under one second could give 1000000, so the result is capped at
        // 999999.
        const int32_t micro = int32_t(std::clamp(std::round((since2001 - whole) * 1e6), 0.0, 999999.0));
        return plist_new_date(int32_t(whole), micro);
    }
    case Value::Type::Array: {
        plist_t array = plist_new_array();
        for (const Value& element : *value.asArray()) {
            // Null elements are skipped, so [1, null, 2] is written as a two-element array and
            // later indices shift down.
            if (plist_t item = toPlist(element))
                plist_array_append_item(array, item);
        }
        return array;
    }
    case Value::Type::Dictionary: {
        plist_t dictionary = plist_new_dict();
        for (const auto& [key, element] : *value.asDictionary()) {
            if (plist_t item = toPlist(element))
                plist_dict_set_item(dictionary, validUtf8(key).c_str(), item);
        }
        return dictionary;
    }
    }
    return nullptr;
}

// Every parse failure carries the same Error::cocoa code; only the message tells the failures
// apart.
Error corrupt(const std::string& what) { return Error::cocoa(3840, what); }

// The XML parser of property lists recurses once per element, and frees its tree the
// same way, with no limit of its own. Counts open elements without parsing (comments,
// CDATA sections, processing instructions and declarations count for nothing) and tells
// whether they ever nest deeper than limit. Malformed text is left for the parser.
bool xmlPropertyListNestsDeeperThan(std::string_view text, size_t limit)
{
    // Binary property lists are left to binaryPropertyListNestsDeeperThan.
    if (text.substr(0, 6) == "bplist")
        return false;
    auto skipPast = [&](size_t from, std::string_view end) {
        const size_t found = text.find(end, from);
        // A comment, CDATA section or tag with no terminator ends the scan at the end of the text.
        return found == std::string_view::npos ? text.size() : found + end.size();
    };
    size_t depth = 0;
    size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.substr(0, 4) == "<!--") {
            at = skipPast(at + 4, "-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            at = skipPast(at + 9, "]]>");
        } else if (rest.substr(0, 2) == "<?") {
            at = skipPast(at + 2, "?>");
        } else if (rest.substr(0, 2) == "<!") {
            at = skipPast(at + 2, ">");
        } else if (rest.substr(0, 2) == "</") {
            // A closing tag lowers the depth, with the same floor at 0 as the JSON scan.
            depth -= depth > 0;
            at = skipPast(at + 2, ">");
        } else {
            // An open tag runs to the first '>' outside quotes; "/>" closes it at once.
            char quote = 0;
            size_t end = at + 1;
            for (; end < text.size(); ++end) {
                const char c = text[end];
                if (quote) {
                    quote = c == quote ? 0 : quote;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // An open tag cut off by the end of the text still counts as open. For
            // <plist><array><array/></array></plist> the maximum depth is 2, because the
            // self-closing <array/> is never counted.
            if (end >= text.size() || text[end - 1] != '/') {
                if (++depth > limit)
                    return true;
            }
            at = end + 1;
        }
    }
    return false;
}

// libplist aborts the program (an assertion) when it hands out a dictionary key that
// holds a zero, which only a binary property list's UTF-16 key can carry: such a file
// is refused before parsing. Each key object is looked at once; anything this cannot follow is
// left for the parser to refuse.
bool binaryPropertyListHasKeyWithZero(std::string_view bytes)
{
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size();
    // Needs at least the 8 header bytes plus the 32-byte trailer.
    if (size < 8 + 32 || bytes.substr(0, 6) != "bplist")
        return false;
    auto bigEndian = [&](uint64_t at, uint64_t width, uint64_t& value) {
        // Written as width > size - at rather than at + width > size, so the bounds test itself
        // cannot overflow.
        if (width == 0 || width > 8 || at > size || width > size - at)
            return false;
        value = 0;
        for (uint64_t k = 0; k < width; ++k)
            value = value << 8 | data[at + k];
        return true;
    };
    // An object's marker, and where its contents start and how many items it has.
    auto object = [&](uint64_t index, uint64_t offsetSize, uint64_t table, uint8_t& type, uint64_t& at,
                      uint64_t& items) {
        uint64_t offset = 0;
        if (!bigEndian(table + index * offsetSize, offsetSize, offset) || offset >= size)
            return false;
        type = data[offset] >> 4;
        items = data[offset] & 0x0F;
        at = offset + 1;
        // A low nibble of 0x0F means the count did not fit in the marker. It follows as an integer
        // object whose high nibble must be 1 and whose width is 2 to the power of its low nibble;
        // a following byte of 0x11 announces a 2-byte count.
        if (items == 0x0F) {
            if (at >= size || (data[at] >> 4) != 0x1 || !bigEndian(at + 1, uint64_t(1) << (data[at] & 0x0F), items))
                return false;
            at += 1 + (uint64_t(1) << (data[at] & 0x0F));
        }
        return true;
    };
    const uint8_t* trailer = data + size - 32;
    // Trailer bytes 6 and 7 give the widths of the offset-table entries and of object references.
    // The object count and the table position are 8-byte big-endian numbers 24 and 8 bytes from
    // the end of the file.
    const uint64_t offsetSize = trailer[6], referenceSize = trailer[7];
    uint64_t count = 0, table = 0;
    // These checks keep the whole offset table inside the file, so every table read in object()
    // stays in bounds.
    if (!bigEndian(size - 24, 8, count) || !bigEndian(size - 8, 8, table) || count == 0 || count > size
        || offsetSize == 0 || offsetSize > 8 || referenceSize == 0 || referenceSize > 8 || table > size
        || count > (size - table) / offsetSize)
        return false;
    // Marks each key once, so a key shared by many dictionaries is examined only once and the scan
    // stays linear in the file size.
    std::vector<bool> checked(size_t(count), false);
    for (uint64_t index = 0; index < count; ++index) {
        uint8_t type = 0;
        uint64_t at = 0, items = 0;
        // Only objects of type 0xD are searched for keys. The items bound keeps at + k *
        // referenceSize from overflowing.
        if (!object(index, offsetSize, table, type, at, items) || type != 0xD || items > size / referenceSize)
            continue;
        for (uint64_t k = 0; k < items; ++k) {
            uint64_t key = 0, keyAt = 0, length = 0;
            uint8_t keyType = 0;
            // The first items references of the object are read as its keys.
            if (!bigEndian(at + k * referenceSize, referenceSize, key) || key >= count || checked[size_t(key)])
                continue;
            checked[size_t(key)] = true;
            if (!object(key, offsetSize, table, keyType, keyAt, length))
                continue;
            // UTF-16 text, two bytes a character (an ASCII key is cut at its zero, harmlessly).
            if (keyType != 0x6 || length > (size - std::min(keyAt, size)) / 2)
                continue;
            // The earlier length bound keeps every read within the file. A character counts as
            // zero only when both of its bytes are zero.
            for (uint64_t c = 0; c < length; ++c)
                if (data[keyAt + 2 * c] == 0 && data[keyAt + 2 * c + 1] == 0)
                    return true;
        }
    }
    return false;
}

// The parser of binary property lists recurses once per level of nesting, with no limit
// of its own, and expands an object once per reference to it: a small crafted file could
// exhaust the stack, or the memory with containers that hold the same container twice,
// level after level. Walks the object graph without recursion, each object once, and
// tells whether any path nests deeper than limit (a cycle counts as too deep) or the
// expanded tree would hold far more nodes than the file has bytes. Anything it cannot
// follow is left for the parser to refuse.
bool binaryPropertyListNestsDeeperThan(std::string_view bytes, size_t limit)
{
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size();
    if (size < 8 + 32 || bytes.substr(0, 6) != "bplist")
        return false;
    auto readNumber = [&](size_t at, size_t width, uint64_t& value) {
        if (width == 0 || width > 8 || at > size || width > size - at)
            return false;
        value = 0;
        for (size_t i = 0; i < width; ++i)
            value = value << 8 | data[at + i];
        return true;
    };
    const uint8_t* trailer = data + size - 32;
    const size_t offsetSize = trailer[6], referenceSize = trailer[7];
    uint64_t count = 0, top = 0, table = 0;
    // Also reads the top object's index 16 bytes from the end; the walk starts there, so it must
    // name an existing object.
    if (!readNumber(size - 24, 8, count) || !readNumber(size - 16, 8, top) || !readNumber(size - 8, 8, table)
        || count == 0 || count > size || top >= count || offsetSize == 0 || offsetSize > 8 || referenceSize == 0
        || referenceSize > 8 || table > size || count > (size - table) / offsetSize)
        return false;

    // The references an object holds: where they start, and how many.
    auto children = [&](uint64_t object, size_t& first, uint64_t& number) {
        uint64_t offset = 0;
        if (!readNumber(size_t(table + object * offsetSize), offsetSize, offset) || offset >= size)
            return false;
        const uint8_t marker = data[offset];
        const uint8_t type = marker >> 4;
        // Only objects of types 0xA, 0xC and 0xD are followed; any other object counts as a leaf
        // with no references.
        if (type != 0xA && type != 0xC && type != 0xD)
            return false;
        size_t at = size_t(offset) + 1;
        number = marker & 0x0F;
        if (number == 0x0F) {
            if (at >= size || (data[at] >> 4) != 0x1)
                return false;
            const size_t width = size_t(1) << (data[at] & 0x0F);
            if (!readNumber(at + 1, width, number))
                return false;
            at += 1 + width;
        }
        // Type 0xD holds two references per counted item, so its reference count is doubled.
        if (type == 0xD)
            number *= 2;
        // Keeps every reference inside the file, so the readNumber at the child step below always
        // has its bytes.
        if (number > (size - std::min(at, size)) / referenceSize)
            return false;
        first = at;
        return true;
    };

    // kOnPath marks objects on the current walk from the top object; meeting one of them again is
    // a cycle.
    enum : uint8_t { kUnseen, kOnPath, kDone };
    std::vector<uint8_t> state(size_t(count), kUnseen);
    // For each walked object: the levels from it down to its deepest leaf.
    std::vector<size_t> height(size_t(count), 1);
    // For each walked object: the nodes its expanded tree holds, itself included. A file
    // whose containers are not shared expands to at most one node per reference.
    const uint64_t budget = 8 * uint64_t(size) + 1024;
    std::vector<uint64_t> nodes(size_t(count), 1);
    // The total saturates at budget + 1, so repeated sums never overflow. For a 1000-byte file the
    // budget is 9024 nodes. A chain in which each array holds the next one twice doubles the total
    // with every level and passes the budget at about 14 levels.
    auto addNodes = [&](uint64_t parent, uint64_t more) {
        uint64_t& total = nodes[size_t(parent)];
        total = std::min(budget + 1, total + more);
        return total > budget;
    };
    // One frame of the walk: the object, where its references start, how many there are, and the
    // index of the next one to read.
    struct Step {
        uint64_t object;
        size_t first;
        uint64_t number;
        uint64_t next;
    };
    std::vector<Step> path;
    auto enter = [&](uint64_t object) {
        Step step { object, 0, 0, 0 };
        if (!children(object, step.first, step.number))
            step.number = 0;
        state[size_t(object)] = kOnPath;
        path.push_back(step);
    };
    enter(top);
    while (!path.empty()) {
        // The path length is the depth of the current object, with the top object counting as 1.
        if (path.size() > limit)
            return true;
        Step& step = path.back();
        // Once every reference has been read, the object is done, and its height and node count
        // are folded into its parent.
        if (step.next == step.number) {
            state[size_t(step.object)] = kDone;
            const size_t levels = height[size_t(step.object)];
            const uint64_t expanded = nodes[size_t(step.object)];
            path.pop_back();
            if (!path.empty()) {
                height[size_t(path.back().object)] = std::max(height[size_t(path.back().object)], levels + 1);
                if (addNodes(path.back().object, expanded))
                    return true;
            }
            continue;
        }
        uint64_t child = 0;
        readNumber(step.first + size_t(step.next++) * referenceSize, referenceSize, child);
        // References to objects that do not exist are skipped and left for the parser.
        if (child >= count)
            continue;
        if (state[size_t(child)] == kOnPath)
            return true;
        if (state[size_t(child)] == kUnseen) {
            enter(child);
        } else {
            // Walked before, from elsewhere: its height is known.
            if (path.size() + height[size_t(child)] > limit)
                return true;
            // A shared subtree adds its full height and node count again, because the parser
            // expands it once per reference.
            height[size_t(step.object)] = std::max(height[size_t(step.object)], height[size_t(child)] + 1);
            if (addNodes(step.object, nodes[size_t(child)]))
                return true;
        }
    }
    return false;
}

} // namespace

// Lenient readings -----------------------------------------------------------------

double Value::parseDouble(std::string_view text)
{
    // Reads the longest leading plain-decimal number, without hex, inf or nan, whatever the
    // current locale. For example, " 1.5e3x" gives 1500, "1e" gives 1 because an exponent without
    // digits is ignored, and "." or "abc" gives 0.
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    const size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < text.size() && isDigit(text[i]))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            ++j;
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j]))
                ++j;
            i = j;
        }
    }
    // The prefix is plain decimal, so the C locale's reading is the whole story.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const std::string prefix(text.substr(start, i - start));
    // The prefix is copied out so strtod_l sees exactly it. An overflow such as "1e999" yields
    // infinity, which finiteOrClamped turns into DBL_MAX.
    return finiteOrClamped(strtod_l(prefix.c_str(), nullptr, cLocale));
}

// Saturates instead of wrapping: "  -12abc" gives -12, "99999999999999999999" gives INT64_MAX, and
// text with no digits gives 0.
int64_t Value::parseInteger(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint64_t magnitude = 0;
    // The negative limit is one larger because the magnitude of INT64_MIN exceeds INT64_MAX.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const uint64_t digit = uint64_t(text[i] - '0');
        // Equivalent to magnitude * 10 + digit > limit, tested without overflowing.
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative)
        return magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
    return int64_t(magnitude);
}

// After spaces, an optional sign and leading zeros, the result is true when the next character is
// Y, y, T, t or 1 to 9. So "yes", "true" and "007" are true, while "", "0", "-0" and "no" are
// false.
bool Value::parseBool(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    while (i < text.size() && text[i] == '0')
        ++i;
    if (i == text.size())
        return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool Value::boolValue() const
{
    switch (type()) {
    case Type::Bool:
        return std::get<bool>(m_storage);
    case Type::Integer:
        return std::get<int64_t>(m_storage) != 0;
    case Type::Double: {
        const double d = std::get<double>(m_storage);
        // NaN reads as false, just as zero does.
        return !std::isnan(d) && d != 0;
    }
    case Type::String:
        return parseBool(std::get<std::string>(m_storage));
    default:
        return false;
    }
}

int64_t Value::integerValue() const
{
    switch (type()) {
    case Type::Bool:
        return std::get<bool>(m_storage) ? 1 : 0;
    case Type::Integer:
        return std::get<int64_t>(m_storage);
    case Type::Double:
        return clampToInteger(std::get<double>(m_storage));
    case Type::String:
        return parseInteger(std::get<std::string>(m_storage));
    default:
        return 0;
    }
}

// Clamps before narrowing: an integer of 3000000000 gives INT32_MAX rather than a wrapped negative
// number.
int32_t Value::intValue() const { return int32_t(std::clamp<int64_t>(integerValue(), INT32_MIN, INT32_MAX)); }

double Value::doubleValue() const
{
    switch (type()) {
    case Type::Bool:
        return std::get<bool>(m_storage) ? 1 : 0;
    case Type::Integer:
        return double(std::get<int64_t>(m_storage));
    case Type::Double:
        return finiteOrClamped(std::get<double>(m_storage));
    case Type::String:
        return parseDouble(std::get<std::string>(m_storage));
    default:
        return 0;
    }
}

// Clamped to the float range, so a large double such as 1e300 gives FLT_MAX instead of infinity.
float Value::floatValue() const { return float(std::clamp(doubleValue(), double(-FLT_MAX), double(FLT_MAX))); }

std::string Value::stringValue(std::string_view fallback) const
{
    // Only a string answers its text; a number such as 5 answers fallback, not "5".
    if (const std::string* s = asString())
        return *s;
    return std::string(fallback);
}

// Containers -----------------------------------------------------------------------

const Value::Array& Value::array() const
{
    // A static empty array lets a non-array answer a reference without allocating.
    static const Array empty;
    const Array* a = asArray();
    return a ? *a : empty;
}

const Value::Dictionary& Value::dictionary() const
{
    static const Dictionary empty;
    const Dictionary* d = asDictionary();
    return d ? *d : empty;
}

const Value& Value::operator[](std::string_view key) const
{
    if (const Dictionary* d = asDictionary()) {
        auto it = d->find(key);
        if (it != d->end())
            return it->second;
    }
    return nullValue();
}

const Value& Value::operator[](size_t index) const
{
    if (const Array* a = asArray(); a && index < a->size())
        return (*a)[index];
    return nullValue();
}

bool Value::contains(std::string_view key) const
{
    const Dictionary* d = asDictionary();
    return d && d->find(key) != d->end();
}

size_t Value::size() const
{
    if (const Array* a = asArray())
        return a->size();
    if (const Dictionary* d = asDictionary())
        return d->size();
    return 0;
}

Value& Value::set(std::string_view key, Value value)
{
    // Calling set on a value that is not a dictionary discards what it held and starts an empty
    // dictionary.
    if (!isDictionary())
        m_storage = Dictionary();
    Dictionary& d = std::get<Dictionary>(m_storage);
    auto it = d.find(key);
    // The key string is copied only when the key is new.
    if (it == d.end())
        it = d.emplace(std::string(key), Value()).first;
    it->second = std::move(value);
    return it->second;
}

void Value::erase(std::string_view key)
{
    // Does nothing on a value that is not a dictionary, or for a missing key.
    if (Dictionary* d = asDictionary()) {
        auto it = d->find(key);
        if (it != d->end())
            d->erase(it);
    }
}

Value& Value::append(Value value)
{
    // As with set, a value that is not an array loses its contents and becomes an empty array
    // first.
    if (!isArray())
        m_storage = Array();
    return std::get<Array>(m_storage).emplace_back(std::move(value));
}

// Serialisation -----------------------------------------------------------------------

std::optional<Value> Value::fromJSON(std::string_view text, Error* error)
{
    // The size is checked first, so an oversized text is refused before any scan.
    if (text.size() > kMaxReadBytes) {
        fail(error, corrupt("The JSON text is too large"));
        return std::nullopt;
    }
    // The root counts as level 0, so a leaf may sit inside kMaxDepth + 1 containers.
    if (jsonNestsDeeperThan(text, size_t(kMaxDepth) + 1)) {
        fail(error, corrupt("The JSON text is nested too deeply"));
        return std::nullopt;
    }
    Json json;
    try {
        // A parse error throws Json::exception, which is turned into an error result instead of
        // propagating.
        json = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        fail(error, corrupt(std::string("The JSON text is not valid: ") + e.what()));
        return std::nullopt;
    }
    Value value;
    // The converter still enforces its own depth cap, reported with the same message as the
    // pre-scan.
    if (!fromJson(json, value, 0)) {
        fail(error, corrupt("The JSON text is nested too deeply"));
        return std::nullopt;
    }
    return value;
}

std::string Value::toJSON(bool pretty) const
{
    // Indent is 2 when pretty and compact otherwise. With the replace handler, invalid UTF-8 in
    // strings becomes U+FFFD instead of making dump throw.
    return toJson(*this).dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Value> Value::fromPropertyList(std::string_view bytes, Error* error)
{
    if (bytes.size() > kMaxReadBytes) {
        fail(error, corrupt("The property list is too large"));
        return std::nullopt;
    }
    // The root <plist> element and a leaf's own element sit above and below the levels
    // that count as nesting.
    if (binaryPropertyListNestsDeeperThan(bytes, size_t(kMaxDepth))
        || xmlPropertyListNestsDeeperThan(bytes, size_t(kMaxDepth) + 2)) {
        fail(error, corrupt("The property list is nested too deeply or repeats itself too often"));
        return std::nullopt;
    }
    // Runs after the depth checks, on input that has already passed them.
    if (binaryPropertyListHasKeyWithZero(bytes)) {
        fail(error, corrupt("The property list has a key with a zero in it"));
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    // The tree is owned at once, so every later return frees it.
    PlistPtr owner(root);
    if (!root) {
        fail(error, corrupt("The data is not a valid property list"));
        return std::nullopt;
    }
    Value value;
    if (!fromPlist(root, value, 0)) {
        fail(error, corrupt("The property list is nested too deeply"));
        return std::nullopt;
    }
    return value;
}

std::string Value::toPropertyList(PropertyListFormat format) const
{
    PlistPtr root(toPlist(*this));
    // A null value has no tree, so an empty dictionary is written in its place.
    if (!root)
        root.reset(plist_new_dict());
    char* bytes = nullptr;
    uint32_t length = 0;
    std::string out;
    if (format == PropertyListFormat::XML) {
        plist_to_xml(root.get(), &bytes, &length);
        // If the library produces no bytes, the answer is an empty string; the buffer is released
        // with the library's own free function.
        if (bytes)
            out.assign(bytes, length);
        plist_to_xml_free(bytes);
    } else {
        plist_to_bin(root.get(), &bytes, &length);
        if (bytes)
            out.assign(bytes, length);
        plist_to_bin_free(bytes);
    }
    return out;
}

std::optional<Value> Value::readJSONFile(const std::filesystem::path& path, Error* error)
{
    std::string text;
    // readWholeFile refuses a file over kMaxReadBytes, so oversized files are rejected without
    // reading them whole.
    if (!readWholeFile(path, text, error, kMaxReadBytes))
        return std::nullopt;
    return fromJSON(text, error);
}

std::optional<Value> Value::readPropertyListFile(const std::filesystem::path& path, Error* error)
{
    std::string bytes;
    if (!readWholeFile(path, bytes, error, kMaxReadBytes))
        return std::nullopt;
    return fromPropertyList(bytes, error);
}

bool Value::writeJSONFile(const std::filesystem::path& path, Error* error, bool pretty) const
{
    return writeFileAtomically(path, toJSON(pretty), error);
}

bool Value::writePropertyListFile(const std::filesystem::path& path, PropertyListFormat format, Error* error) const
{
    return writeFileAtomically(path, toPropertyList(format), error);
}
