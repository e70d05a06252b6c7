#include "AtomicFile.h"
#include "TestSupport.h"
#include "Value.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(Value, LenientNumbersFromText)
{
    struct Case {
        const char* text;
        int64_t integer;
        double real;
        bool truth;
    };
    const Case cases[] = {
        { "42", 42, 42.0, true },
        { "  -3.5kg", -3, -3.5, true },
        { "+7", 7, 7.0, true },
        { "abc", 0, 0.0, false },
        { "", 0, 0.0, false },
        { "1e3", 1, 1000.0, true },
        { "2e", 2, 2.0, true },
        { "2e+x", 2, 2.0, true },
        { ".5", 0, 0.5, false },
        { "-.25e1", 0, -2.5, false },
        { "12,5", 12, 12.0, true },
        { "0x10", 0, 0.0, false },
        { "inf", 0, 0.0, false },
        { "nan", 0, 0.0, false },
        { "-", 0, 0.0, false },
        { "1e400", 1, DBL_MAX, true },
        { "-1e400", -1, -DBL_MAX, true },
        { "99999999999999999999", INT64_MAX, 1e20, true },
        { "-99999999999999999999", INT64_MIN, -1e20, true },
        { "\t\n 0007", 7, 7.0, true },
        { "YES", 0, 0.0, true },
        { "no", 0, 0.0, false },
        { "true", 0, 0.0, true },
        { " -0", 0, 0.0, false },
    };
    for (const Case& c : cases) {
        const Value v(c.text);
        EXPECT_EQ(v.integerValue(), c.integer) << '"' << c.text << '"';
        EXPECT_EQ(v.doubleValue(), c.real) << '"' << c.text << '"';
        EXPECT_EQ(v.boolValue(), c.truth) << '"' << c.text << '"';
    }
    EXPECT_EQ(Value("99999999999999999999").intValue(), INT32_MAX);
    EXPECT_EQ(Value("-3000000000").intValue(), INT32_MIN);
}

TEST(Value, LenientNumbersFromOtherTypes)
{
    EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()).doubleValue(), 0.0);
    EXPECT_FALSE(Value(std::numeric_limits<double>::quiet_NaN()).boolValue());
    EXPECT_EQ(Value(std::numeric_limits<double>::infinity()).doubleValue(), DBL_MAX);
    EXPECT_EQ(Value(std::numeric_limits<double>::infinity()).floatValue(), FLT_MAX);
    EXPECT_EQ(Value(3.9).intValue(), 3);
    EXPECT_EQ(Value(-3.9).integerValue(), -3);
    EXPECT_EQ(Value(1e20).intValue(), INT32_MAX);
    EXPECT_EQ(Value(1e300).integerValue(), INT64_MAX);
    EXPECT_EQ(Value(true).intValue(), 1);
    EXPECT_EQ(Value(5).doubleValue(), 5.0);
    EXPECT_TRUE(Value(-1).boolValue());
    // Strings answer only as strings; other types give the fallback.
    EXPECT_EQ(Value(5).stringValue("none"), "none");
    EXPECT_EQ(Value("5").stringValue(), "5");
    for (const Value& v :
        { Value(), Value(Value::Data { 1 }), Value(Value::Array { Value(1) }), Value(Value::Date { 5 }) }) {
        EXPECT_EQ(v.integerValue(), 0);
        EXPECT_EQ(v.doubleValue(), 0.0);
        EXPECT_FALSE(v.boolValue());
    }
}

TEST(Value, LookupsChainThroughMissingKeysAndWrongTypes)
{
    Value v;
    v.set("Session", Value::Dictionary {}).set("Tempo", "96.5");
    v.set("Tracks", Value::Array {}).append(Value(3));
    EXPECT_EQ(v["Session"]["Tempo"].intValue(), 96);
    EXPECT_EQ(v["Tracks"][0].intValue(), 3);
    EXPECT_TRUE(v["Tracks"][1].isNull());
    EXPECT_TRUE(v["Missing"]["Deeper"][7].isNull());
    EXPECT_TRUE(v["Tracks"]["NotADictionary"].isNull());
    EXPECT_TRUE(v.contains("Session"));
    v.erase("Session");
    EXPECT_FALSE(v.contains("Session"));
    EXPECT_EQ(v.size(), 1u);
}

namespace {

Value sample()
{
    Value v;
    v.set("bool", true);
    v.set("negative", -5);
    v.set("large", int64_t(1) << 40);
    v.set("zero", 0);
    v.set("tenth", 0.1);
    v.set("small", 1e-7);
    v.set("half", -2.5);
    v.set("text", "Grüße <&> \"quoted\"");
    v.set("empty", "");
    Value& tracks = v.set("tracks", Value::Array {});
    tracks.append("Mono");
    tracks.append(Value::Dictionary { { "Name", Value("mic") }, { "Volume", Value(0.75) } });
    tracks.append(Value::Array {});
    return v;
}

} // namespace

TEST(Value, JSONRoundTrip)
{
    const Value v = sample();
    for (bool pretty : { false, true }) {
        Error error;
        const auto back = Value::fromJSON(v.toJSON(pretty), &error);
        ASSERT_TRUE(back) << error.description;
        EXPECT_EQ(*back, v);
    }
    const auto parsed = Value::fromJSON(R"({"a": [1, 2.5, "x", null, true], "b": 18446744073709551615})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["a"][0].type(), Value::Type::Integer);
    EXPECT_EQ((*parsed)["a"][1].type(), Value::Type::Double);
    EXPECT_TRUE((*parsed)["a"][3].isNull());
    EXPECT_EQ((*parsed)["b"].doubleValue(), 18446744073709551615.0);
    // Types JSON lacks are written as text.
    Value extra;
    extra.set("data", Value::Data { 'M', 'a', 'n' });
    extra.set("date", Value::Date { 0 });
    EXPECT_EQ(extra.toJSON(), R"({"data":"TWFu","date":"1970-01-01T00:00:00Z"})");
}

TEST(Value, BadJSONIsRefusedWithAnError)
{
    auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        std::string text;
        const char* says;
    };
    const Case cases[] = {
        { "{\"a\": ", "not valid" },
        { "[1,]", "not valid" },
        { "", "not valid" },
        { "{\"Tempo\": 1e999}", "not valid" },
        { nested(Value::kMaxNesting + 2), "nested too deeply" },
        // As the crafted session package held it: refused before a parser builds it.
        { nested(50000), "nested too deeply" },
        { std::string(20000, '{') + std::string(20000, '}'), "nested too deeply" },
    };
    for (const Case& c : cases) {
        Error error;
        EXPECT_FALSE(Value::fromJSON(c.text, &error)) << c.text.substr(0, 20);
        EXPECT_EQ(error.domain, kCocoaErrorDomain);
        EXPECT_EQ(error.code, 3840);
        EXPECT_NE(error.description.find(c.says), std::string::npos) << error.description;
    }
    // The deepest that reads, and brackets inside text count for nothing.
    EXPECT_TRUE(Value::fromJSON(nested(Value::kMaxNesting + 1)));
    EXPECT_TRUE(Value::fromJSON("[\"" + std::string(5000, '[') + "\\\"\"]"));

    // A file past the size limit is refused before a byte of it is read.
    const fs::path big = TestSupport::home() / "big.json";
    ASSERT_TRUE(writeFileAtomically(big, "[]"));
    fs::resize_file(big, Value::kMaxReadBytes + 1);
    Error error;
    EXPECT_FALSE(Value::readJSONFile(big, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, EFBIG);
    EXPECT_FALSE(Value::fromJSON(std::string(Value::kMaxReadBytes + 1, ' '), &error));
    EXPECT_NE(error.description.find("too large"), std::string::npos) << error.description;
}

TEST(Value, PropertyListsRoundTripThroughPlistutil)
{
    Value v = sample();
    v.set("data", Value::Data { 0, 1, 2, 255, 'x' });
    v.set("date", Value::Date { 1700000000 });
    const fs::path home = TestSupport::home();
    using Format = Value::PropertyListFormat;
    for (Format format : { Format::XML, Format::Binary }) {
        const fs::path ours = home / (format == Format::XML ? "ours.xml" : "ours.bin");
        const fs::path theirs = home / (format == Format::XML ? "theirs.bin" : "theirs.xml");
        Error error;
        ASSERT_TRUE(v.writePropertyListFile(ours, format, &error)) << error.description;
        // plistutil converts to the other format; our reader must understand it.
        ASSERT_EQ(TestSupport::run("plistutil -i '" + ours.string() + "' -o '" + theirs.string() + "'"), 0);
        const auto back = Value::readPropertyListFile(theirs, &error);
        ASSERT_TRUE(back) << error.description;
        EXPECT_EQ(*back, v);
    }
    std::string xml;
    ASSERT_TRUE(readWholeFile(home / "ours.xml", xml));
    EXPECT_NE(xml.find("<integer>-5</integer>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<date>2023-11-14T22:13:20Z</date>"), std::string::npos) << xml;
}

namespace {

// A binary property list of arrays nested depth deep, each holding the next; 4-byte
// offsets and references. With shared set, every level holds the next one twice.
std::string nestedBinaryPropertyList(uint32_t depth, bool shared = false)
{
    auto put = [](std::string& out, uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out += char(uint8_t(value >> (8 * i)));
    };
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < depth; ++i) {
        offsets.push_back(uint32_t(out.size()));
        if (i + 1 == depth) {
            out += char(0xA0);
            continue;
        }
        out += char(shared ? 0xA2 : 0xA1);
        put(out, i + 1, 4);
        if (shared)
            put(out, i + 1, 4);
    }
    const uint64_t table = out.size();
    for (uint32_t offset : offsets)
        put(out, offset, 4);
    out += std::string(6, '\0');
    out += char(4);
    out += char(4);
    put(out, depth, 8);
    put(out, 0, 8);
    put(out, table, 8);
    return out;
}

} // namespace

TEST(Value, DeeplyNestedBinaryPropertyListsAreRefusedNotOverflowed)
{
    // Shallow nesting, shared or not, still reads.
    for (bool shared : { false, true }) {
        Error error;
        const auto shallow = Value::fromPropertyList(nestedBinaryPropertyList(shared ? 8 : 400, shared), &error);
        ASSERT_TRUE(shallow) << error.description;
        EXPECT_TRUE(shallow->isArray());
    }
    // Far deeper than any file of ours: refused with an error instead of exhausting the
    // parser's stack.
    Error error;
    EXPECT_FALSE(Value::fromPropertyList(nestedBinaryPropertyList(300000), &error));
    EXPECT_EQ(error.code, 3840);
    // Sharing makes the paths exponential; the check still ends at once.
    EXPECT_FALSE(Value::fromPropertyList(nestedBinaryPropertyList(100000, true), &error));
    // Shallow but shared level after level: a few hundred bytes that would expand to
    // 2^40 nodes are refused instead of filling the memory.
    EXPECT_FALSE(Value::fromPropertyList(nestedBinaryPropertyList(40, true), &error));
    EXPECT_EQ(error.code, 3840);
}

TEST(Value, DeeplyNestedXmlPropertyListsAreRefusedBeforeParsing)
{
    auto nested = [](size_t depth, const std::string& open, const std::string& close) {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
        for (size_t i = 0; i < depth; ++i)
            text += open;
        for (size_t i = 0; i < depth; ++i)
            text += close;
        return text + "</plist>\n";
    };
    const std::string dictOpen = "<dict><key>k</key>\n", dictClose = "</dict>\n";
    // As deep as a binary list may go, and comments and CDATA that only look like
    // elements, still read.
    for (const std::string& text : { nested(400, "<array>", "</array>"), nested(400, dictOpen, dictClose),
             nested(3, "<array><!-- " + std::string(2000, '<') + "array> -->", "</array>"),
             nested(3, "<array><string><![CDATA[" + std::string(2000, '<') + "dict>]]></string>", "</array>") }) {
        Error error;
        const auto value = Value::fromPropertyList(text, &error);
        ASSERT_TRUE(value) << error.description;
    }
    // 200,000 levels would overflow the parser's stack, in arrays or dictionaries.
    for (const std::string& text :
        { nested(200000, "<array>", "</array>"), nested(200000, dictOpen, dictClose), nested(200000, "<array>", "") }) {
        Error error;
        EXPECT_FALSE(Value::fromPropertyList(text, &error));
        EXPECT_EQ(error.code, 3840);
    }
}

// A list from outside may hold text that is not UTF-8, which the reader lets through:
// written again in either form, each such byte is U+FFFD and the list reads back.
TEST(Value, TextThatIsNotUtf8IsWrittenSoThatItReadsAgain)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>\xD4racks</key><string>a\xFFz \xC3\xA9</string></dict></plist>\n";
    const auto read = Value::fromPropertyList(xml);
    ASSERT_TRUE(read);
    for (auto format : { Value::PropertyListFormat::XML, Value::PropertyListFormat::Binary }) {
        Error error;
        const auto again = Value::fromPropertyList(read->toPropertyList(format), &error);
        ASSERT_TRUE(again) << error.description;
        EXPECT_EQ((*again)["\xEF\xBF\xBDracks"].stringValue(), "a\xEF\xBF\xBDz \xC3\xA9");
    }
}

TEST(Value, PropertyListsLeaveOutNullAndRefuseGarbage)
{
    Value v;
    v.set("kept", 1);
    v.set("dropped", Value());
    const auto back = Value::fromPropertyList(v.toPropertyList(Value::PropertyListFormat::Binary));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Value(Value::Dictionary { { "kept", Value(1) } }));

    Error error;
    EXPECT_FALSE(Value::fromPropertyList("not a property list", &error));
    EXPECT_EQ(error.code, 3840);
    EXPECT_FALSE(Value::readPropertyListFile(TestSupport::home() / "missing.plist", &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENOENT);
}

// Text read from outside need not be UTF-8 (an "ASCII" string of a binary property
// list is any bytes); written back, each stray byte becomes U+FFFD and both forms
// read again, where the library alone wrote a binary file nothing could read.
TEST(Value, TextThatIsNotUtf8IsWrittenAsReplacementCharacters)
{
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        { "\x80", "\xEF\xBF\xBD" }, { "a\xC3", "a\xEF\xBF\xBD" }, // cut short
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" }, // overlong
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }, // a surrogate
        { "\xF4\x90\x80\x80z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz" }, // above U+10FFFF
        { "Bass \xC3\xA9 \xF0\x9F\x8E\xB8", "Bass \xC3\xA9 \xF0\x9F\x8E\xB8" }, // valid: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Value v;
        v.set("name", std::string(c.text));
        v.set(std::string(c.text), 1);
        for (auto format : { Value::PropertyListFormat::Binary, Value::PropertyListFormat::XML }) {
            const auto back = Value::fromPropertyList(v.toPropertyList(format));
            ASSERT_TRUE(back);
            EXPECT_EQ((*back)["name"].stringValue(), c.written);
            EXPECT_TRUE(back->contains(c.written));
        }
    }
}

// libplist aborts the program when it hands out a dictionary key holding a zero;
// only a binary property list's UTF-16 key can carry one, and such a file is refused.
TEST(Value, BinaryPropertyListKeysWithAZeroAreRefused)
{
    // {key: 1}, the key in UTF-16 (big-endian), one object reference and offset a byte.
    auto dictionaryWithKey = [](std::u16string_view key) {
        std::string bytes = "bplist00";
        bytes += "\xD1\x01\x02";
        bytes += char(0x60 | key.size());
        for (char16_t c : key) {
            bytes += char(c >> 8);
            bytes += char(c & 0xFF);
        }
        bytes += "\x10\x01";
        const char offsets[] = { 8, 11, char(12 + 2 * key.size()) };
        const size_t table = bytes.size();
        bytes.append(offsets, 3);
        std::string trailer(32, '\0');
        trailer[6] = 1; // offset size
        trailer[7] = 1; // reference size
        trailer[15] = 3; // objects
        trailer[31] = char(table);
        return bytes + trailer;
    };
    const auto plain = Value::fromPropertyList(dictionaryWithKey(u"a\u00E9"));
    ASSERT_TRUE(plain) << "the hand-made file is a valid property list";
    EXPECT_EQ((*plain)["a\xC3\xA9"].integerValue(), 1);

    Error error;
    EXPECT_FALSE(Value::fromPropertyList(dictionaryWithKey(std::u16string_view(u"a\0b", 3)), &error));
    EXPECT_EQ(error.code, 3840);
}
