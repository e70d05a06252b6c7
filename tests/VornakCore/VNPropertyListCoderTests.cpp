/*
 * Checks VNPropertyListCoder, which turns VNCoding objects, scalars, dates and Value trees into a
 * property-list dictionary, writes it to a file and reads it back. Objects encode themselves
 * through encodeWithCoder into nested dictionaries. propertyList() exposes the top dictionary, and
 * the decode...ForKey calls read values from it. writeToURL's flag asks for an atomic write, yet
 * the tests require that a failed write leaves the old file whole either way.
 * coderWithContentsOfURL gives a coder only for a readable file whose root is a dictionary, and
 * the output is compared against the plistutil tool.
 */
#include "AtomicFile.h"
#include "FileSizeLimit.h"
#include "TestSupport.h"
#include "VNPropertyListCoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A leaf object with two keys, name and channels, used to check how objects nest as dictionaries.
struct Take : VNCoding {
    explicit Take(std::string name = "Take 1", int channels = 2)
        : name(std::move(name))
        , channels(channels)
    {
    }
    std::string name;
    int channels;
    void encodeWithCoder(VNPropertyListCoder& coder) const override
    {
        coder.encodeObject(name, "name");
        coder.encodeInt(channels, "channels");
    }
};

// Encodes its takes as an array of dictionaries and the first take as a conditional object; takes
// must not be empty, since front() is read unconditionally.
struct Track : VNCoding {
    std::vector<Take> takes;
    void encodeWithCoder(VNPropertyListCoder& coder) const override
    {
        std::vector<const VNCoding*> objects;
        for (const Take& take : takes)
            objects.push_back(&take);
        coder.encodeObject(objects, "takes");
        // The tests expect nothing stored under selected, although the same take is encoded inside
        // takes.
        coder.encodeConditionalObject(&takes.front(), "selected");
    }
};

using TestSupport::readFile;

// A fixed instant given as seconds since the Unix epoch, whose ISO text the date tests expect.
const DateCalendar::Date kMay4 = DateCalendar::Date(std::chrono::duration<double>(1367688600));

} // namespace

TEST(VNPropertyListCoder, ObjectsBecomeDictionaries)
{
    VNPropertyListCoder coder;
    Take take;
    coder.encodeObject(take, "take");
    const Value::Dictionary expected = { { "name", "Take 1" }, { "channels", 2 } };
    EXPECT_EQ(coder.decodeObjectForKey("take"), Value(expected));
    // An int stays an integer in the list rather than becoming a real.
    EXPECT_TRUE(coder.decodeObjectForKey("take")["channels"].isInteger());

    Track track;
    track.takes = { Take("a", 1), Take("b", 2) };
    coder.encodeObject(track, "track");
    const Value& stored = coder.decodeObjectForKey("track");
    // Only takes is stored, because the conditional selected is dropped, so the dictionary holds
    // exactly one key.
    EXPECT_EQ(stored.size(), 1u) << "a conditional object is not stored";
    ASSERT_EQ(stored["takes"].size(), 2u);
    EXPECT_EQ(stored["takes"][1], Value(Value::Dictionary { { "name", "b" }, { "channels", 2 } }));
}

TEST(VNPropertyListCoder, DatesAreStoredAsIsoText)
{
    VNPropertyListCoder coder;
    // A calendar date, a Value date and a date nested in an array all come back as UTC ISO-8601
    // strings ending in Z, so decoding yields text rather than a date.
    coder.encodeObject(kMay4, "created");
    coder.encodeObject(Value(Value::Date { 1367688600 }), "modified");
    coder.encodeObject(Value(Value::Array { Value::Date { 0 } }), "history");
    EXPECT_EQ(coder.decodeObjectForKey("created"), Value("2013-05-04T17:30:00Z"));
    EXPECT_EQ(coder.decodeObjectForKey("modified"), Value("2013-05-04T17:30:00Z"));
    EXPECT_EQ(coder.decodeObjectForKey("history")[0], Value("1970-01-01T00:00:00Z"));
}

// Dictionaries and arrays of plain values keep their contents.
TEST(VNPropertyListCoder, DictionariesAndPlainArraysAreKept)
{
    VNPropertyListCoder coder;
    const Value::Dictionary settings = { { "volume", 0.5 }, { "muted", false }, { "name", "Bus 1" },
        { "sends", Value::Dictionary { { "reverb", 0.25 } } } };
    const Value::Array list = { "one", 2, 3.5, true, Value::Data { 1, 2, 3 } };
    coder.encodeObject(settings, "settings");
    coder.encodeObject(list, "list");
    EXPECT_EQ(coder.decodeObjectForKey("settings"), Value(settings));
    EXPECT_EQ(coder.decodeObjectForKey("list"), Value(list));
}

TEST(VNPropertyListCoder, NothingStoredForNullAndConditionalObjects)
{
    VNPropertyListCoder coder;
    coder.encodeInt(1, "key");
    // Encoding a null Value under a key that already holds an integer removes that key instead of
    // storing a null.
    coder.encodeObject(Value(), "key");
    Take take;
    coder.encodeConditionalObject(&take, "other");
    EXPECT_FALSE(coder.containsValueForKey("key"));
    EXPECT_FALSE(coder.containsValueForKey("other"));
    // With both keys absent, the top dictionary is empty.
    EXPECT_TRUE(coder.propertyList().empty());
    EXPECT_TRUE(coder.allowsKeyedCoding());
}

TEST(VNPropertyListCoder, ScalarsSurviveTheFile)
{
    // Zero bytes at both ends and 0xFF in the middle need a length-aware byte path to round-trip.
    const uint8_t bytes[] = { 0x00, 0xFF, 0x10, 0x00 };
    VNPropertyListCoder coder;
    coder.encodeBool(true, "bool");
    // The minimum and maximum of each width show that no value is narrowed on its way through the
    // file.
    coder.encodeInt(INT_MIN, "int");
    coder.encodeInt32(INT32_MAX, "int32");
    coder.encodeInt64(INT64_MIN, "int64min");
    coder.encodeInt64(INT64_MAX, "int64max");
    coder.encodeInteger(-42, "integer");
    coder.encodeFloat(0.25f, "float");
    coder.encodeDouble(-1.0 / 3.0, "double");
    coder.encodeBytes(bytes, sizeof bytes, "bytes");
    // Text beyond ASCII must round-trip unchanged.
    coder.encodeObject("text with ü", "text");

    const fs::path file = TestSupport::home() / "coder.plist";
    Error error;
    ASSERT_TRUE(coder.writeToURL(file, true, &error)) << error.description;
    // The first eight bytes are the binary property-list header.
    EXPECT_EQ(readFile(file).substr(0, 8), "bplist00");

    const std::unique_ptr<VNPropertyListCoder> read = VNPropertyListCoder::coderWithContentsOfURL(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->propertyList(), coder.propertyList());
    EXPECT_TRUE(read->decodeBoolForKey("bool"));
    EXPECT_EQ(read->decodeIntForKey("int"), INT_MIN);
    EXPECT_EQ(read->decodeInt32ForKey("int32"), INT32_MAX);
    EXPECT_EQ(read->decodeInt64ForKey("int64min"), INT64_MIN);
    EXPECT_EQ(read->decodeInt64ForKey("int64max"), INT64_MAX);
    EXPECT_EQ(read->decodeIntegerForKey("integer"), -42);
    EXPECT_EQ(read->decodeFloatForKey("float"), 0.25f);
    EXPECT_EQ(read->decodeDoubleForKey("double"), -1.0 / 3.0);
    // length starts at 99 so the check can see that decodeBytesForKey overwrites it.
    size_t length = 99;
    const uint8_t* stored = read->decodeBytesForKey("bytes", &length);
    ASSERT_EQ(length, sizeof bytes);
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + length), std::vector<uint8_t>(bytes, bytes + sizeof bytes));

    // Absent keys, and bytes asked of a value that holds none.
    EXPECT_FALSE(read->decodeBoolForKey("absent"));
    // Absent keys decode as false, 0 and 0.0 instead of failing.
    EXPECT_EQ(read->decodeIntForKey("absent"), 0);
    EXPECT_EQ(read->decodeDoubleForKey("absent"), 0.0);
    // Asking for bytes from a string value returns nullptr and sets length to 0.
    EXPECT_EQ(read->decodeBytesForKey("text", &length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(VNPropertyListCoder, PlistutilReadsTheFileAndWeReadItsXml)
{
    VNPropertyListCoder coder;
    Track track;
    track.takes = { Take() };
    coder.encodeObject(track, "track");
    coder.encodeObject(kMay4, "created");
    coder.encodeDouble(44100, "rate");
    const fs::path home = TestSupport::home();
    // The non-atomic write must also produce a file that plistutil can read.
    ASSERT_TRUE(coder.writeToURL(home / "out.plist", false));

    std::string xml;
    // plistutil prints the file as XML on standard output; the checks look for keys and values as
    // the tool spells them, with the rate as a real rather than an integer.
    ASSERT_EQ(TestSupport::run("plistutil -i '" + (home / "out.plist").string() + "' -o -", &xml), 0);
    for (const char* expected : { "<key>created</key>", "<string>2013-05-04T17:30:00Z</string>", "<key>takes</key>",
             "<string>Take 1</string>", "<integer>2</integer>", "<real>44100" })
        EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;

    // Reading plistutil's XML back must give an equal dictionary, so the coder reads XML lists as
    // well as the files it writes.
    std::ofstream(home / "theirs.plist") << xml;
    const std::unique_ptr<VNPropertyListCoder> read
        = VNPropertyListCoder::coderWithContentsOfURL(home / "theirs.plist");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->propertyList(), coder.propertyList());
}

TEST(VNPropertyListCoder, FilesThatHoldNoDictionaryGiveNoCoder)
{
    const fs::path home = TestSupport::home();
    // A file that only starts like a binary list, a missing file and a valid list whose root is an
    // array each give nullptr.
    std::ofstream(home / "garbage.plist") << "bplist00 not really";
    std::ofstream(home / "array.plist") << Value(Value::Array { 1, 2 }).toPropertyList();
    for (const char* name : { "missing.plist", "garbage.plist", "array.plist" })
        EXPECT_EQ(VNPropertyListCoder::coderWithContentsOfURL(home / name), nullptr) << name;
}

TEST(VNPropertyListCoder, FailedWriteReportsAndKeepsTheOldFile)
{
    const fs::path home = TestSupport::home();
    VNPropertyListCoder coder;
    coder.encodeInt(1, "a");
    Error error;
    // Writing under a folder that does not exist fails and fills in a description.
    EXPECT_FALSE(coder.writeToURL(home / "missing" / "x.plist", true, &error));
    EXPECT_FALSE(error.description.empty());

    fs::create_directory(home / "folder.plist");
    // A directory at the target path survives the failed write.
    EXPECT_FALSE(coder.writeToURL(home / "folder.plist", true));
    EXPECT_TRUE(fs::is_directory(home / "folder.plist"));

    // Also when the caller does not ask for an atomic write: a disk that fills up
    // half-way leaves the old list whole.
    ASSERT_TRUE(coder.writeToURL(home / "list.plist", false));
    std::string before, after;
    ASSERT_TRUE(readWholeFile(home / "list.plist", before));
    // The 4000-character value makes the new list far larger than the old one, so a limit of the
    // old size plus 10 bytes stops the write part-way.
    coder.encodeObject(Value(std::string(4000, 'x')), "long");
    {
        // The limit holds only inside this block, so the read that follows is not affected by it.
        FileSizeLimit limit(before.size() + 10);
        EXPECT_FALSE(coder.writeToURL(home / "list.plist", false, &error));
    }
    EXPECT_EQ(error.code, EFBIG);
    ASSERT_TRUE(readWholeFile(home / "list.plist", after));
    // Byte-equal contents show that even a non-atomic write does not truncate the existing file
    // before the new contents are complete.
    EXPECT_EQ(after, before);
}
