#pragma once

// Every text the user reads from the core goes through localized(). The table is
// resources/Localization/en.json (key -> English text); a key it lacks answers itself,
// so the English texts of the code may stand as their own keys. Thread-safe.

#include "Value.h"

#include <string>
#include <string_view>

std::string localized(std::string_view key);

// Every text that counts something a user reads picks its words here, so that it reads
// "1 file" and "2 files": English has one form for exactly one and another for every
// other count (0 included). The interface's texts choose by the same rule (VNPlural).
constexpr bool takesSingular(long long count) { return count == 1; }
// `one` or `several` for `count`, through the table; the caller fills in the count.
std::string localizedPlural(long long count, std::string_view one, std::string_view several);

// The product's name in every text a user or a recipient reads: titles, mails, uploads.
inline constexpr const char* kProductName = "Tessaro2";

// Replaces the table the first localized() call would load (tests; a language choice).
void setLocalizationTable(Value::Dictionary table);
