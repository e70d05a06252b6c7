#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The SoX resampler grows its queues while it runs, by what each call hands it, and
// rebuilds them all when it is cleared. So that the audio thread never allocates, a
// resampler is warmed up with silence on the control thread, in calls of the size the
// audio thread will make, and never cleared. The silence is then part of the stream.

#include <cstdint>

struct soxr;

// Frames of silence to warm up with, for output blocks of up to `largestOutputBlock`
// frames: enough for many of them, and a multiple of the input frames that make a whole
// number of output frames, times a power of two for the half-band stages, so that it
// ends on a whole output frame at the phase every stage of the resampler starts with.
uint64_t resamplerWarmUpFrames(double inputRate, double outputRate, uint64_t largestOutputBlock);

// Hands `silence` frames of `zeros` (at least `step` frames a channel) to `resampler`
// in calls of `step` frames, the last one shorter when `step` does not divide it, each
// with room for `outputFrames` in `outputs`; then drains what it makes without more
// input. `made` receives the output frames made. False when the resampler failed.
bool warmUpResampler(soxr* resampler, const float* const* zeros, uint64_t step, uint64_t silence, float** outputs,
    uint64_t outputFrames, uint64_t* made);
