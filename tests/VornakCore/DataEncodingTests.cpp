/*
 * Checks the DataEncoding helpers against fixed cases and against outside implementations:
 * null-terminated byte ranges, COBS framing, unpadded Base32, zlib and gzip deflate and inflate,
 * and CRC-32. Small file helpers let the coreutils base32 and gzip tools, run through
 * TestSupport::run in TestSupport::home(), exchange bytes with the code under test. zlib's own
 * uncompress and crc32 check the streams and checksums directly. Random inputs come from fixed
 * seeds, so every run checks the same bytes.
 */
#include "DataEncoding.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <zlib.h>

using namespace DataEncoding;
namespace fs = std::filesystem;

namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Seeding with the length or another fixed number makes each case repeatable; each byte keeps only
// the low 8 bits of a generator draw.
Bytes randomBytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (uint8_t& b : bytes)
        b = uint8_t(generator());
    return bytes;
}

void writeFile(const fs::path& path, std::span<const uint8_t> bytes)
{
    // Writes through a temporary stream, which is flushed and closed at the end of the statement,
    // before any tool reads the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return bytesOf(text.str());
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

} // namespace

// A range starts at the given offset and stops before the first zero. A start on the zero gives an
// empty range at 3. A start at 4 reaches the end with no zero and gets the default range, as do
// starts past the end and negative starts.
TEST(DataEncoding, RangeOfNullTerminatedBytes)
{
    const Bytes bytes = { 0x41, 0x42, 0x43, 0x00, 0x44 };
    const std::vector<std::pair<long, ByteRange>> cases = {
        { 0, { 0, 3 } },
        { 2, { 2, 1 } },
        { 3, { 3, 0 } },
        { 4, {} },
        { 5, {} },
        { -1, {} },
        { -100, {} },
    };
    for (const auto& [start, expected] : cases)
        EXPECT_EQ(rangeOfNullTerminatedBytesFrom(bytes, start), expected) << start;
    EXPECT_EQ(rangeOfNullTerminatedBytesFrom({}, 0), ByteRange {});
}

TEST(DataEncoding, COBSFraming)
{
    // 254 non-zero bytes fill one block: code 0xFF with no implied zero, then 0x01 for the empty
    // last block, then the 0x00 delimiter.
    const Bytes run254(254, 0x5A);
    Bytes run254Framed = { 0xFF };
    run254Framed.insert(run254Framed.end(), run254.begin(), run254.end());
    run254Framed.insert(run254Framed.end(), { 0x01, 0x00 });

    // In the first case, 0x03 covers the two bytes 0x11 0x22 plus an implied zero, 0x02 covers
    // 0x33, and 0x00 ends the frame. Empty input frames to nothing rather than to a bare
    // delimiter.
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        { { 0x11, 0x22, 0x00, 0x33 }, { 0x03, 0x11, 0x22, 0x02, 0x33, 0x00 } },
        { { 0x00 }, { 0x01, 0x01, 0x00 } },
        { { 0x00, 0x00 }, { 0x01, 0x01, 0x01, 0x00 } },
        { { 0x11, 0x00 }, { 0x02, 0x11, 0x01, 0x00 } },
        { run254, run254Framed },
        { {}, {} },
    };
    for (const auto& [plain, framed] : cases) {
        EXPECT_EQ(encodeCOBS(plain), framed);
        EXPECT_EQ(decodeCOBS(framed), plain);
    }

    // Runs around the 254-byte block limit, with zeros sprinkled in between.
    for (size_t length : { 1u, 253u, 254u, 255u, 508u, 509u, 1000u }) {
        Bytes data = randomBytes(length, unsigned(length));
        for (size_t i = 0; i < data.size(); i += 97)
            data[i] = 0;
        const Bytes framed = encodeCOBS(data);
        // The bound allows one code byte per 254-byte block, plus a leading code byte and the
        // trailing delimiter.
        EXPECT_LE(framed.size(), length + length / 254 + 2);
        // The delimiter must be the only zero; every data zero becomes a code byte.
        EXPECT_EQ(std::count(framed.begin(), framed.end(), 0), 1) << length;
        EXPECT_EQ(decodeCOBS(framed), data) << length;
    }

    // A code byte claiming more than is there never reads past the data.
    EXPECT_EQ(decodeCOBS(Bytes { 0x05, 0x11, 0x22, 0x00 }), std::nullopt);
    // Here 0xFF promises 254 bytes after it, yet one follows and no delimiter ends the frame.
    EXPECT_EQ(decodeCOBS(Bytes { 0xFF, 0x11 }), std::nullopt);
}

TEST(DataEncoding, Base32Vectors)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "", "" },
        { "f", "MY" },
        { "fo", "MZXQ" },
        { "foo", "MZXW6" },
        { "foob", "MZXW6YQ" },
        { "fooba", "MZXW6YTB" },
        { "foobar", "MZXW6YTBOI" },
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base32String(bytesOf(plain)), text);
        EXPECT_EQ(dataWithBase32String(text), bytesOf(plain));
    }
    // Decoding accepts lower-case letters; encoding writes only upper case, as the cases above
    // show.
    EXPECT_EQ(dataWithBase32String("mzxw6ytboi"), bytesOf("foobar"));
}

TEST(DataEncoding, Base32RefusesBadText)
{
    // Lengths of 1, 3 and 6 characters can't come from whole bytes. '=' padding, '1', '!' and
    // non-ASCII bytes are refused. MZ has a possible length but is refused, while MY decodes.
    for (const char* text : { "MZX", "M", "MZXW6Y", "MY======", "MZ", "M1", "MY!", "M\xC3\xBC" })
        EXPECT_EQ(dataWithBase32String(text), std::nullopt) << text;
}

TEST(DataEncoding, CoreutilsBase32AgreesBothWays)
{
    const fs::path home = TestSupport::home();
    for (size_t length = 0; length <= 21; ++length) {
        const Bytes data = randomBytes(length, unsigned(100 + length));
        const std::string ours = base32String(data);
        // The unpadded length rounds 8 bits per byte up to 5-bit characters. For 1 byte, (8 + 4) /
        // 5 = 2; for 5 bytes, 44 / 5 = 8.
        EXPECT_EQ(ours.size(), (8 * length + 4) / 5);

        // base32 -d wants RFC padding, which we never write.
        std::string padded = ours + std::string((8 - ours.size() % 8) % 8, '=');
        std::ofstream(home / "text") << padded;
        ASSERT_EQ(TestSupport::run("base32 -d " + quoted(home / "text") + " > " + quoted(home / "decoded")), 0)
            << padded;
        EXPECT_EQ(readFile(home / "decoded"), data) << length;

        writeFile(home / "plain", data);
        std::string theirs;
        ASSERT_EQ(TestSupport::run("base32 -w0 " + quoted(home / "plain"), &theirs), 0);
        // The tool pads its output, and dataWithBase32String refuses '=', so the trailing padding
        // is cut off first.
        theirs.erase(theirs.find_last_not_of('=') + 1);
        EXPECT_EQ(dataWithBase32String(theirs), data) << theirs;
    }
}

TEST(DataEncoding, CompressionRoundTrips)
{
    const Bytes text = bytesOf(std::string(5000, 'a') + "tessaro" + std::string(3000, 'b'));
    // The cases are repetitive text, incompressible random bytes, a single zero byte, and 10 MB of
    // zeros that compress far below their size.
    for (const Bytes& data : { text, randomBytes(70000, 9), Bytes { 0x00 }, Bytes(10'000'000, 0) }) {
        const std::optional<Bytes> zlib = zlibDeflate(data);
        const std::optional<Bytes> gzip = gzipDeflate(data);
        ASSERT_TRUE(zlib && gzip);
        EXPECT_EQ(zlibInflate(*zlib), data);
        EXPECT_EQ(gzipInflate(*gzip), data);
        EXPECT_EQ(gzipInflate(*zlib), data) << "gzip inflate takes a zlib stream";
        EXPECT_EQ(zlibInflate(*gzip), std::nullopt) << "zlib inflate takes no gzip wrapper";

        // zlib itself reads our zlib stream.
        uLongf size = uLongf(data.size());
        // uncompress gets exactly the original size as room, so any extra output would fail with
        // something other than Z_OK.
        Bytes check(data.size());
        EXPECT_EQ(uncompress(check.data(), &size, zlib->data(), uLong(zlib->size())), Z_OK);
        EXPECT_EQ(check, data);
    }
    // Empty input gives empty output, not nullopt.
    EXPECT_EQ(zlibDeflate({}), Bytes {});
    EXPECT_EQ(gzipInflate({}), Bytes {});
}

TEST(DataEncoding, CorruptOrIncompleteStreamsGiveNothing)
{
    const Bytes data = randomBytes(20000, 11);
    const Bytes gzip = *gzipDeflate(data);
    const Bytes zlib = *zlibDeflate(data);

    Bytes flipped = gzip;
    flipped[flipped.size() / 2] ^= 0x55;
    Bytes badCrc = gzip;
    // The gzip trailer ends with the 4-byte CRC and the 4-byte length, so size - 6 falls inside
    // the CRC.
    badCrc[badCrc.size() - 6] ^= 0x01;
    const std::vector<std::pair<const char*, Bytes>> badGzip = {
        { "truncated", Bytes(gzip.begin(), gzip.end() - 10) },
        { "header only", Bytes(gzip.begin(), gzip.begin() + 10) },
        { "flipped byte", flipped },
        { "crc mismatch", badCrc },
        { "not compressed", data },
        { "one byte", Bytes { 0x1F } },
    };
    for (const auto& [what, bytes] : badGzip)
        EXPECT_EQ(gzipInflate(bytes), std::nullopt) << what;
    // Dropping the last byte cuts into the zlib checksum trailer.
    EXPECT_EQ(zlibInflate(Bytes(zlib.begin(), zlib.end() - 1)), std::nullopt);
    EXPECT_EQ(zlibInflate(data), std::nullopt);
}

TEST(DataEncoding, GzipToolReadsOurOutputAndWeReadItsOwn)
{
    const fs::path home = TestSupport::home();
    const Bytes data = randomBytes(100000, 12);
    writeFile(home / "ours.gz", *gzipDeflate(data));
    ASSERT_EQ(TestSupport::run("gzip -dc " + quoted(home / "ours.gz") + " > " + quoted(home / "ours")), 0);
    EXPECT_EQ(readFile(home / "ours"), data);

    writeFile(home / "theirs", data);
    ASSERT_EQ(TestSupport::run("gzip -9 -c " + quoted(home / "theirs") + " > " + quoted(home / "theirs.gz")), 0);
    const Bytes theirs = readFile(home / "theirs.gz");
    EXPECT_EQ(gzipInflate(theirs), data);

    // The gzip trailer carries the CRC-32 of the data, little-endian.
    const uint32_t trailer = uint32_t(theirs[theirs.size() - 8]) | uint32_t(theirs[theirs.size() - 7]) << 8
        | uint32_t(theirs[theirs.size() - 6]) << 16 | uint32_t(theirs[theirs.size() - 5]) << 24;
    EXPECT_EQ(crc32(data), trailer);
}

TEST(DataEncoding, Crc32)
{
    EXPECT_EQ(crc32(bytesOf("123456789")), 0xCBF43926u);
    // CRC-32 of no bytes is 0, matching zlib's crc32 with a starting value of 0.
    EXPECT_EQ(crc32({}), 0u);
    for (size_t length : { 1u, 7u, 4096u, 100001u }) {
        const Bytes data = randomBytes(length, unsigned(length));
        EXPECT_EQ(crc32(data), ::crc32(0, data.data(), uInt(data.size()))) << length;
    }
}
