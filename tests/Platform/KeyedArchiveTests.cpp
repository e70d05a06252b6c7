// The keyed archive: what we write reads back the same, and what another writer made
// (the seeds of fuzz/corpus/ActivityFile, written by Python's plistlib) reads as that
// writer meant it; archives that loop or unfold without end are refused.

#include "AtomicFile.h"
#include "KeyedArchive.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Reads a seed from the corpus in the source tree. A failed read is reported through EXPECT_TRUE,
// and the test goes on with whatever bytes were read.
std::string seed(const char* name)
{
    std::string bytes;
    EXPECT_TRUE(readWholeFile(std::filesystem::path(TESSARO2_SOURCE_DIR) / "fuzz/corpus/ActivityFile" / name, bytes));
    return bytes;
}

} // namespace

TEST(KeyedArchive, AListOfRecordsRoundTripsInTheArchiversLayout)
{
    // The record holds one value of each kind: non-ASCII UTF-8, an integer past 32 bits (2^40), a
    // negative number, a real, a boolean, data and a date, plus a nested dictionary set below.
    Value record = Value::Dictionary { { "type", "comment" }, { "comment", "Schön \xF0\x9F\x8E\xB8" },
        { "id", int64_t(1) << 40 }, { "negative", -3 }, { "ratio", 0.25 }, { "flag", true },
        { "bytes", Value::Data { 0, 1, 255 } }, { "when", Value::Date { 1700000000.5 } } };
    record.set("user", Value::Dictionary { { "id", 42 }, { "username", "Bob" } });
    const Value list = Value::Array { record, Value::Dictionary { { "type", "like" } }, Value::Array {} };

    const std::string archive = KeyedArchive::archivedData(list);
    EXPECT_EQ(archive.substr(0, 8), "bplist00");
    const Value layout = Value::fromPropertyList(archive).value_or(Value());
    EXPECT_EQ(layout["$archiver"].stringValue(), "NSKeyedArchiver");
    EXPECT_EQ(layout["$version"].integerValue(), 100000);
    // Objects refer to each other by index into $objects: slot 0 holds the null marker, root
    // points at slot 1, and the top array's $class is an index into $objects.
    EXPECT_EQ(layout["$objects"][0].stringValue(), "$null");
    EXPECT_EQ(layout["$top"]["root"].integerValue(), 1);
    const Value& top = layout["$objects"][1];
    EXPECT_EQ(top["NS.objects"].size(), 3u);
    EXPECT_EQ(layout["$objects"][size_t(top["$class"].integerValue())]["$classname"].stringValue(), "NSMutableArray");

    // Both the in-memory round trip and the file round trip must give back the value unchanged.
    EXPECT_EQ(KeyedArchive::unarchive(archive), list);
    EXPECT_EQ(KeyedArchive::unarchiveFile(KeyedArchive::archiveFile(list)), list);
}

TEST(KeyedArchive, TextThatIsNotUTF8IsArchivedWithReplacementCharacters)
{
    // Bytes read from another property list may be any bytes; keys and values alike.
    const Value list = Value::Array { Value::Dictionary { { "name\xFF", "caf\xE9 \xC3\xA9\x01" } }, "\xF0\x9F" };
    // Each byte that cannot start or finish valid UTF-8 becomes U+FFFD: the lone 0xFF and 0xE9
    // become one each, and the cut-short four-byte sequence becomes two. The valid é and the 0x01
    // control byte stay as they are.
    const Value expected = Value::Array { Value::Dictionary { { "name\xEF\xBF\xBD", "caf\xEF\xBF\xBD \xC3\xA9\x01" } },
        "\xEF\xBF\xBD\xEF\xBF\xBD" };
    EXPECT_EQ(KeyedArchive::unarchive(KeyedArchive::archivedData(list)), expected);
}

TEST(KeyedArchive, ReadsAnotherWritersFileAndRefusesLoops)
{
    const auto records = KeyedArchive::unarchiveFile(seed("two-records.plist"));
    ASSERT_TRUE(records && records->isArray());
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0]["type"].stringValue(), "like");
    EXPECT_EQ((*records)[0]["user"]["id"].integerValue(), 42);
    EXPECT_EQ((*records)[1]["comment"].stringValue(), "Nice groove \xC3\xA9");

    EXPECT_EQ(KeyedArchive::unarchiveFile(seed("empty-list.plist")), Value(Value::Array {}));
    // A reference past the end of the objects reads as a null Value rather than refusing the file.
    EXPECT_EQ(KeyedArchive::unarchiveFile(seed("reference-out-of-range.plist")), Value(Value::Array { Value() }));
    for (const char* refused :
        { "cycle.plist", "unfolds.plist", "cut-short.plist", "root-is-array.plist", "not-an-archive.plist" }) {
        Error error;
        // Each refused file gives no value and must also fill in a description of the error.
        EXPECT_FALSE(KeyedArchive::unarchiveFile(seed(refused), &error)) << refused;
        EXPECT_FALSE(error.description.empty()) << refused;
    }
}
