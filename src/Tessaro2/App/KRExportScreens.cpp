#include "KRScreenRegistry.h"

// The export form and the sharing overlay (src/Export/Forms) register here as they
// are built.
void registerExportScreens(KRScreenRegistry&) {}
