#pragma once

// Text made safe for writers that accept only UTF-8 (JSON, property lists). A binary
// property list stores text as ASCII or UTF-16, and libplist turns text that is not
// UTF-8 into a file no reader accepts; such text can come from a property list that was
// read (an "ASCII" string is any bytes there). Pure; any thread.

#include <cstddef>
#include <string>

// `text` with every byte that does not belong to a valid UTF-8 sequence replaced by
// U+FFFD, as JSON is written.
inline std::string validUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = bytes[i];
        size_t length = lead < 0x80        ? 1
            : lead >= 0xC2 && lead <= 0xDF ? 2
            : lead >= 0xE0 && lead <= 0xEF ? 3
            : lead >= 0xF0 && lead <= 0xF4 ? 4
                                           : 0;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = i + k < text.size() ? bytes[i + k] : 0;
            // The second byte also rules out overlong forms, surrogates and values above U+10FFFF.
            const unsigned char low = k > 1 ? 0x80 : lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = k > 1 ? 0xBF : lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
            if (next < low || next > high)
                length = 0;
        }
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}
