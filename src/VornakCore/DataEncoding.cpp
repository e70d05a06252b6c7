/*
 * Implements the header's encodings as free functions that share no state except a CRC table built
 * once on first use. Base32 encoding and decoding both run a small bit buffer: it gains 8 or 5
 * bits per input unit and gives out whole 5- or 8-bit groups from its top. The zlib and gzip entry
 * points differ only in the window bits passed to two shared helpers. Those helpers feed zlib its
 * input in slices and grow the output until the stream ends.
 */
#include "DataEncoding.h"

#include <algorithm>
#include <array>
#include <climits>
#include <zlib.h>

namespace DataEncoding {

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Inverse of kBase32Alphabet: letters of either case map to 0–25 and the digits 2–7 to 26–31. Any
// other character gives -1, which makes decoding fail.
int base32Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

// Window bits: 15 for the zlib wrapper, +16 writes gzip, +32 reads either.
constexpr int kZlibWindow = 15;
constexpr int kGzipWriteWindow = 15 + 16;
constexpr int kDetectWindow = 15 + 32;
constexpr size_t kDeflateChunk = 16384;

// zlib counts in 32-bit units; larger inputs are handed over in slices.
void refill(z_stream& stream, std::span<const uint8_t>& rest)
{
    // Loads a slice only once zlib has used up the last one, and moves rest past it, so
    // rest.empty() means the final slice is already in the stream.
    if (stream.avail_in == 0 && !rest.empty()) {
        const size_t slice = std::min<size_t>(rest.size(), UINT_MAX);
        stream.next_in = const_cast<Bytef*>(rest.data());
        stream.avail_in = uInt(slice);
        rest = rest.subspan(slice);
    }
}

std::optional<Bytes> deflateWith(std::span<const uint8_t> bytes, int windowBits)
{
    if (bytes.empty())
        return Bytes {};
    z_stream stream {};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    Bytes out(kDeflateChunk);
    std::span<const uint8_t> rest = bytes;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        refill(stream, rest);
        // total_out counts every byte written so far, so the next write starts there. When the
        // buffer is full, it grows by one chunk before zlib is called again.
        if (stream.total_out >= out.size())
            out.resize(out.size() + kDeflateChunk);
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = uInt(std::min<size_t>(out.size() - stream.total_out, UINT_MAX));
        // Z_FINISH is asked for once the last slice is loaded. zlib keeps answering Z_OK until all
        // is flushed, and then Z_STREAM_END ends the loop.
        status = deflate(&stream, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
        // Z_BUF_ERROR only means this call could make no progress, so the loop goes on with a
        // grown buffer. Any other error frees the stream's state and gives none.
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            deflateEnd(&stream);
            return std::nullopt;
        }
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::optional<Bytes> inflateWith(std::span<const uint8_t> bytes, int windowBits)
{
    if (bytes.empty())
        return Bytes {};
    z_stream stream {};
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return std::nullopt;
    // Starts at one and a half times the input and doubles whenever full, so highly
    // compressed data costs linear time.
    Bytes out(bytes.size() + bytes.size() / 2 + 1);
    std::span<const uint8_t> rest = bytes;
    int status = Z_OK;
    // Runs while zlib reports progress. Z_STREAM_END, an error, or Z_BUF_ERROR when the input runs
    // out mid-stream all end the loop. Only Z_STREAM_END counts as success below.
    while (status == Z_OK) {
        refill(stream, rest);
        // Example: 100 input bytes start with 151 output bytes, then 302, then 604, growing each
        // time total_out reaches the size.
        if (stream.total_out >= out.size())
            out.resize(out.size() * 2);
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = uInt(std::min<size_t>(out.size() - stream.total_out, UINT_MAX));
        status = inflate(&stream, Z_SYNC_FLUSH);
    }
    out.resize(stream.total_out);
    // inflateEnd is evaluated first, so the stream's state is freed on every path, including a
    // stream cut short.
    if (inflateEnd(&stream) != Z_OK || status != Z_STREAM_END)
        return std::nullopt;
    return out;
}

std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table {};
    // Each entry is its byte value shifted right eight times, with the constant xored in whenever
    // a one bit drops off. This lets crc32 handle one byte per lookup.
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

} // namespace

ByteRange rangeOfNullTerminatedBytesFrom(std::span<const uint8_t> bytes, long start)
{
    // Example: bytes {'a','b',0} from start 0 give {0, 2}. The length excludes the zero, and a
    // start on a zero byte gives length 0.
    if (start < 0 || size_t(start) >= bytes.size())
        return {};
    const auto zero = std::find(bytes.begin() + start, bytes.end(), 0);
    if (zero == bytes.end())
        return {};
    return { size_t(start), size_t(zero - (bytes.begin() + start)) };
}

std::optional<Bytes> dataWithBase32String(std::string_view text)
{
    const size_t length = text.size();
    // Every 8 characters hold exactly 5 bytes. A remainder of 1, 3 or 6 characters cannot come
    // from the encoder below, so it is refused.
    const size_t tail = length % 8;
    if (tail == 1 || tail == 3 || tail == 6)
        return std::nullopt;
    Bytes out;
    out.reserve(5 * length / 8);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int value = base32Value(c);
        if (value < 0)
            return std::nullopt;
        // Each character adds 5 bits at the bottom. Once 8 or more are held, the top 8 become a
        // byte and are masked off, leaving fewer than 8.
        buffer = (buffer << 5) | uint32_t(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // Example: "AE" gives 10 bits, which make byte 0x01 with 2 zero bits left over. "AB" leaves a
    // 1 and is refused.
    if (buffer != 0)
        return std::nullopt; // bits after the last byte must be zero
    return out;
}

std::string base32String(std::span<const uint8_t> bytes)
{
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : bytes) {
        // Each byte adds 8 bits. Every full 5-bit group from the top becomes a character, leaving
        // 0–4 bits.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kBase32Alphabet[(buffer >> bits) & 0x1F];
        }
        buffer &= (1u << bits) - 1;
    }
    // The last 1–4 bits are padded with zeros on the right. Example: byte 0x01 gives 'A' and then
    // 'E', the "AE" the decoder reads back.
    if (bits > 0)
        out += kBase32Alphabet[(buffer << (5 - bits)) & 0x1F];
    return out;
}

Bytes encodeCOBS(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return {};
    Bytes out;
    out.reserve(bytes.size() + bytes.size() / 254 + 2);
    size_t codeAt = 0;
    // code is one more than the number of data bytes in the open block. Its code byte sits as a
    // placeholder at codeAt until the block closes.
    uint8_t code = 1;
    out.push_back(0);
    auto closeBlock = [&]() {
        out[codeAt] = code;
        codeAt = out.size();
        out.push_back(0);
        code = 1;
    };
    for (uint8_t byte : bytes) {
        // A zero is not copied: it closes the block, and the decoder restores it from the code.
        if (byte == 0) {
            closeBlock();
            continue;
        }
        out.push_back(byte);
        // A block of 254 data bytes reaches code 0xFF and closes with no zero implied.
        if (++code == 0xFF)
            closeBlock();
    }
    // Example: {11 00 22} encodes as {02 11 02 22 00}.
    out[codeAt] = code;
    out.push_back(0);
    return out;
}

std::optional<Bytes> decodeCOBS(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return Bytes {};
    Bytes out;
    out.reserve(bytes.size());
    size_t i = 0;
    // Stops at the first zero, which ends the frame, or at the end of the input when no zero
    // follows.
    while (i < bytes.size() && bytes[i] != 0) {
        const size_t code = bytes[i++];
        // code is at least 1 here, so code - 1 cannot wrap.
        if (code - 1 > bytes.size() - i)
            return std::nullopt;
        out.insert(out.end(), bytes.begin() + long(i), bytes.begin() + long(i + code - 1));
        i += code - 1;
        // A block under 0xFF stands for its data and then a zero, except for the last block before
        // the terminator or the end of the input. Example: {02 11 02 22 00} decodes to {11 00 22}.
        if (code < 0xFF && i < bytes.size() && bytes[i] != 0)
            out.push_back(0);
    }
    return out;
}

std::optional<Bytes> zlibDeflate(std::span<const uint8_t> bytes) { return deflateWith(bytes, kZlibWindow); }
std::optional<Bytes> zlibInflate(std::span<const uint8_t> bytes) { return inflateWith(bytes, kZlibWindow); }
std::optional<Bytes> gzipDeflate(std::span<const uint8_t> bytes) { return deflateWith(bytes, kGzipWriteWindow); }
std::optional<Bytes> gzipInflate(std::span<const uint8_t> bytes) { return inflateWith(bytes, kDetectWindow); }

uint32_t crc32(std::span<const uint8_t> bytes)
{
    // Built on the first call. Initialization of a function-local static is thread-safe.
    static const std::array<uint32_t, 256> table = makeCrcTable();
    // Starting from all ones and inverting at the end is why no bytes gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes)
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

} // namespace DataEncoding
