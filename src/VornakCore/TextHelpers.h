#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Text helpers over UTF-8 strings. Pure functions: any thread.

// Section name -> (key -> value). Keys that come before the first section header are
// under the empty name; sections without entries never appear.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Reads INI-style text (such as a .pls playlist): "[section]" headers, "key=value" lines,
// lines beginning with ";" and blank lines ignored, a later key or section replacing an
// earlier one. None, after logging the reason, for the first malformed line or for text
// that is not UTF-8.
std::optional<IniSections> iniValue(std::string_view text);

// A file-safe copy of a title: white space and line breaks become "-", every other UTF-16
// code unit outside 0-9, A-Z, a-z, "-", "." and "_" becomes "_" (so a character beyond the
// basic plane gives "__"). The result is ASCII and as long as the title in UTF-16 units.
// None for text that is not UTF-8.
std::optional<std::string> pathString(std::string_view text);
