#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// What the render thread hands the main thread (beats, automated values) is picked up
// by a 60 Hz timer on the main run loop while the unit runs.

#include "MainRunLoop.h"

#include <memory>

// Main thread: a repeating 60 Hz timer calling (unit.*drain)() for as long as the unit
// lives; invalidate it at stop.
template <typename Unit> std::shared_ptr<Timer> KRScheduleMainLoopDrain(Unit& unit, void (Unit::*drain)())
{
    std::weak_ptr<VNAudioUnit> weak = unit.weak_from_this();
    return MainRunLoop::main().scheduleTimer(1.0 / 60.0, true, [weak, drain](Timer&) {
        if (auto alive = weak.lock())
            (static_cast<Unit&>(*alive).*drain)();
    });
}
