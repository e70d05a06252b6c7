// The internet-radio input's decoding, fed what a server sends: the bytes arrive in
// pieces of at most 512, as from the network. A stream is decoded or refused; the
// samples handed on are finite, and the decoding ends at the end of the bytes.

#include "FuzzSupport.h"
#include "SCRadioInput.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t offset = 0;
    size_t frames = 0;
    const auto read = [&](uint8_t* buffer, size_t room) -> long {
        const size_t count = std::min({ room, size - offset, size_t(512) });
        std::memcpy(buffer, data + offset, count);
        offset += count;
        return long(count);
    };
    const auto deliver = [&](const float* left, const float* right, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
                FuzzSupport::broken("a decoded sample is not finite");
        frames += count;
        return frames < 48000 * 30; // a stream longer than this proves nothing more
    };
    SCRadioDecoder::decode(
        "http://fuzz.invalid/stream", 48000, read, [] { return false; }, deliver, nullptr);
    return 0;
}
