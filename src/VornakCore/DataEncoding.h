#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Encodings of byte buffers: base32, COBS framing, zlib and gzip compression, CRC-32.
// Each function reads its argument and returns a new buffer; none keeps state, so any
// thread may call them (not the render thread: they allocate).
namespace DataEncoding {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kNotFound = SIZE_MAX;

struct ByteRange {
    size_t location = kNotFound;
    size_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

// {start, bytes from start to the first zero byte at or after it}; {kNotFound, 0} when
// start is negative or not below the size, or no zero byte follows.
ByteRange rangeOfNullTerminatedBytesFrom(std::span<const uint8_t> bytes, long start);

// RFC 4648 base32 without padding. Decoding accepts lower-case letters and refuses
// padding, other characters, impossible lengths and non-zero bits after the last byte.
std::optional<Bytes> dataWithBase32String(std::string_view text);
std::string base32String(std::span<const uint8_t> bytes);

// COBS (consistent overhead byte stuffing) framing, with one zero byte closing the frame.
// Empty in, empty out. Decoding gives none for a code byte that claims more bytes than remain.
Bytes encodeCOBS(std::span<const uint8_t> bytes);
std::optional<Bytes> decodeCOBS(std::span<const uint8_t> bytes);

// zlib-format and gzip-format deflate at the default level; empty in, empty out. Inflating
// gives a result only for a stream that ends cleanly, none for anything corrupt or cut
// short; gzipInflate accepts a zlib stream as well.
std::optional<Bytes> zlibDeflate(std::span<const uint8_t> bytes);
std::optional<Bytes> zlibInflate(std::span<const uint8_t> bytes);
std::optional<Bytes> gzipDeflate(std::span<const uint8_t> bytes);
std::optional<Bytes> gzipInflate(std::span<const uint8_t> bytes);

// The IEEE 802.3 CRC-32 (the one zlib and gzip use); 0 for no bytes.
uint32_t crc32(std::span<const uint8_t> bytes);

} // namespace DataEncoding
