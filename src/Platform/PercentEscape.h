#pragma once

// Percent-escapes ("%2F") as URLs carry them (RFC 3986), shared by every reader and
// writer of URL text: which bytes are kept as they are is each caller's choice.

#include <cstddef>
#include <string>
#include <string_view>

// The byte that the escape starting at text[at] stands for; -1 when no complete
// escape ('%' and two hex digits of either case) starts there.
inline int percentEscapedByte(std::string_view text, size_t at)
{
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (at + 2 >= text.size() || text[at] != '%')
        return -1;
    const int high = digit(text[at + 1]), low = digit(text[at + 2]);
    return high < 0 || low < 0 ? -1 : high << 4 | low;
}

// Appends the escape of `byte`, in upper-case hex as RFC 3986 recommends.
inline void appendPercentEscape(std::string& out, unsigned char byte)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}
