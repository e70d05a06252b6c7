#include "KRDropboxImportController.h"

bool KRDropboxImportController::isAvailable() { return false; }

VNViewController* KRDropboxImportController::controller() { return nullptr; }
