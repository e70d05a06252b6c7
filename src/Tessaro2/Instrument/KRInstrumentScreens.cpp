#include "KRScreenRegistry.h"

// The screens of this folder register here as they are built.
void registerInstrumentScreens(KRScreenRegistry&) {}
