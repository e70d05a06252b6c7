// The audio file import, fed WAV and AIFF files: their chunk tables are read by
// our own code (where the samples claim to end) before FFmpeg decodes them. A file
// is imported or refused, and a refused import leaves no file behind.

#include "FuzzSupport.h"
#include "KRAudioSegment.h"
#include "VNSampleFormat.h"

#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace fs = std::filesystem;
    const fs::path input = FuzzSupport::writeInput(size > 8 && data[0] == 'F' ? "input.aiff" : "input.wav", data, size);
    const fs::path storage = FuzzSupport::freshFolder("segments");
    KRAudioSegment::channelCountOfContentsOfURL(input);
    const auto segment
        = KRAudioSegment::segmentWithContentsOfURL(input, VNSampleFormat::floatFormat(44100, 1), storage);
    if (!segment && !fs::is_empty(storage))
        FuzzSupport::broken("a refused import left files behind");
    return 0;
}
