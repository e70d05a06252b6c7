#pragma once

// Byte helpers of the standard MIDI file classes: big-endian integers and the
// variable-length quantities (7 bits a byte, most significant group first) that
// carry deltas and lengths. Every reader takes the bytes that are there and
// reports running out instead of reading past them.

#include "Error.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace MIDI {

using Bytes = std::vector<uint8_t>;

// The largest value a written variable-length quantity can hold (four bytes).
inline constexpr uint64_t kMaxVariableLength = 0x0FFFFFFF;

inline uint16_t readUInt16(const uint8_t* bytes) { return uint16_t((bytes[0] << 8) | bytes[1]); }

inline uint32_t readUInt32(const uint8_t* bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

inline void appendUInt16(Bytes& out, uint16_t value)
{
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

inline void appendUInt32(Bytes& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(value >> shift));
}

inline void appendBytes(Bytes& out, const uint8_t* bytes, size_t length)
{
    out.insert(out.end(), bytes, bytes + length);
}

inline void appendBytes(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Appends value in one to four bytes; false (nothing appended) above kMaxVariableLength,
// which four bytes cannot hold.
bool appendVariableLength(Bytes& out, uint64_t value);

// Reads a quantity at position, moving position past it. The byte count is not
// limited (bits beyond 64 fall off); false when the bytes end before the last
// byte of the quantity (the one with bit 7 clear).
bool readVariableLength(const uint8_t* bytes, size_t length, size_t& position, uint64_t& value);

// Cocoa codes of the errors the MIDI classes report beside the POSIX ones.
inline constexpr int kFileReadCorruptFileError = 259;
inline constexpr int kFileWriteUnknownError = 512;

// A file whose bytes do not form a standard MIDI file; reason says where it breaks.
inline Error corruptFileError(const char* reason)
{
    return Error::cocoa(kFileReadCorruptFileError, std::string("The MIDI file is damaged: ") + reason + ".");
}

} // namespace MIDI
