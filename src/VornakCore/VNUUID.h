#pragma once

#include <cstddef>
#include <string>

// A fresh random (version 4) UUID in canonical upper-case text form,
// e.g. "1B4E28BA-2FA1-41D2-883F-0016D3CCA427". Any thread.
std::string uuidString();

// Fills buffer with bytes from the kernel's random source. Any thread.
void VNRandomBytes(void* buffer, size_t length);
