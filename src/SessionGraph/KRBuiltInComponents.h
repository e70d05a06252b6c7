#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// What every process that plays or renders sessions registers with the model's
// registries before it opens one: the delay, reverb and Drumlet plug-ins, in that
// order, and the two global effects "vornak_delay" and "vornak_reverb" the default
// buses insert. The application
// and the command-line renderer register the same set, so a session renders the same in
// both. Idempotent; main thread only.

class KRUnitRegistry;

void KRRegisterBuiltInComponents(KRUnitRegistry& registry);
