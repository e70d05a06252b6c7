#pragma once

// Every text the user reads from the core goes through localized(). The table is
// resources/Localization/en.json (key -> English text); a key it lacks answers itself,
// so the English texts of the code may stand as their own keys. Thread-safe.

#include "Value.h"

#include <string>
#include <string_view>

std::string localized(std::string_view key);

// The product's name in every text a user or a recipient reads: titles, mails, uploads.
inline constexpr const char* kProductName = "Tessaro2";

// Replaces the table the first localized() call would load (tests; a language choice).
void setLocalizationTable(Value::Dictionary table);
