// The encoders' source reader (`AudioFileReader`): any file FFmpeg's allowed demuxers
// take. An even-sized input is read the way the MP3 encoder reads (16-bit interleaved,
// at most two channels), an odd-sized one as float planes. Each read delivers at most
// what was asked into buffers of exactly that size, the position adds up, and after the
// end a read delivers nothing.

#include "AudioFileReader.h"
#include "FuzzSupport.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto input = FuzzSupport::writeInput("input", data, size);
    Error error;
    const auto reader = AudioFileReader::open(input, &error);
    if (!reader)
        return 0;
    const bool planar = size % 2 == 1;
    if (!reader->setClientLayout(
            planar ? AudioSampleLayout::FloatPlanar : AudioSampleLayout::Int16Interleaved, 2, &error))
        return 0;
    const uint32_t channels = reader->channels();
    if (channels < 1 || channels > 2)
        FuzzSupport::broken("the reader delivers more channels than allowed");
    constexpr int kBlock = 1024;
    std::vector<std::vector<uint8_t>> buffers(
        planar ? channels : 1, std::vector<uint8_t>(planar ? kBlock * 4 : kBlock * 2 * channels));
    std::vector<uint8_t*> planes;
    for (auto& buffer : buffers)
        planes.push_back(buffer.data());
    int64_t total = 0;
    // Enough for any seed; a longer file says nothing more.
    while (total < (1 << 20)) {
        const int64_t got = reader->read(planes.data(), kBlock, &error);
        if (got < 0)
            return 0;
        if (got > kBlock)
            FuzzSupport::broken("a read delivered more than asked");
        total += got;
        if (reader->position() != total)
            FuzzSupport::broken("the position does not add up");
        if (got < kBlock) {
            if (reader->read(planes.data(), kBlock, &error) != 0)
                FuzzSupport::broken("a read after the end delivered frames");
            break;
        }
    }
    return 0;
}
