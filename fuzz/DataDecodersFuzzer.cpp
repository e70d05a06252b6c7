// The data decoders (base32, COBS, zlib and gzip) on any bytes, and each encoder's
// output decoded back to exactly the bytes it was given.

#include "DataEncoding.h"
#include "FuzzSupport.h"

#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace DataEncoding;
    const std::span<const uint8_t> bytes(data, size);
    const Bytes original(bytes.begin(), bytes.end());

    dataWithBase32String(std::string_view(reinterpret_cast<const char*>(data), size));
    decodeCOBS(bytes);
    zlibInflate(bytes);
    gzipInflate(bytes);
    rangeOfNullTerminatedBytesFrom(bytes, size ? long(data[0]) - 8 : 0);
    crc32(bytes);

    if (dataWithBase32String(base32String(bytes)) != original)
        FuzzSupport::broken("base32 does not decode to what it encoded");
    if (decodeCOBS(encodeCOBS(bytes)) != original)
        FuzzSupport::broken("COBS does not decode to what it encoded");
    const auto deflated = zlibDeflate(bytes);
    if (!deflated || zlibInflate(*deflated) != original)
        FuzzSupport::broken("zlib does not inflate to what it deflated");
    const auto gzipped = gzipDeflate(bytes);
    if (!gzipped || gzipInflate(*gzipped) != original)
        FuzzSupport::broken("gzip does not inflate to what it deflated");
    return 0;
}
