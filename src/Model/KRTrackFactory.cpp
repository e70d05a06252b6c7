#include "KRTrackFactory.h"

std::atomic<uint32_t> KRTrackFactory::s_madeTracks { 0 };

StreamDescription KRTrackFactory::streamFormatForSampleRate(
    uint32_t sampleRate, int32_t sampleFormat, uint32_t channels)
{
    constexpr uint32_t kSignedPacked = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    constexpr uint32_t kFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    constexpr uint32_t kFraction24 = 24u << kLinearPCMFormatFlagsSampleFractionShift;

    StreamDescription d;
    d.sampleRate = double(sampleRate);
    d.formatID = kAudioFormatLinearPCM;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels;
    d.reserved = 0;
    switch (sampleFormat) {
    case 8:
        d.formatFlags = kSignedPacked | kAudioFormatFlagIsNonInterleaved;
        d.bitsPerChannel = 8;
        d.bytesPerFrame = 1;
        break;
    case 16:
        d.formatFlags = channels > 1 ? kSignedPacked | kAudioFormatFlagIsNonInterleaved : kSignedPacked;
        d.bitsPerChannel = 16;
        d.bytesPerFrame = 2;
        break;
    case 24:
        d.formatFlags = channels == 1 ? kSignedPacked | kFraction24
                                      : kSignedPacked | kFraction24 | kAudioFormatFlagIsNonInterleaved;
        d.bitsPerChannel = 32;
        d.bytesPerFrame = 4;
        break;
    default:
        d.formatFlags = channels > 1 ? kFloatPacked | kAudioFormatFlagIsNonInterleaved : kFloatPacked;
        d.bitsPerChannel = 32;
        d.bytesPerFrame = 4;
        break;
    }
    d.bytesPerPacket = d.bytesPerFrame;
    return d;
}
