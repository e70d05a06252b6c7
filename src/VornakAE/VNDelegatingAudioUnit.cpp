/*
 * Forwards each render, with this unit passed along, to the delegate, or flags silence when none
 * is set.
 */
#include "VNDelegatingAudioUnit.h"

VNStatus VNDelegatingAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    if (auto* target = delegate())
        return target->audioUnit(this, ioData, frames, timestamp, flags);
    *flags |= kAudioUnitRenderAction_OutputIsSilence;
    return 0;
}
