/*
 * Writes one debug line per call: output formats the printf-style arguments, trims the source path
 * to its last component and hands "name[line]: message" to logLine.
 */
#include "DebugOutput.h"

#include "Log.h"

#include <cstdarg>
#include <string>
#include <string_view>

namespace {

std::string_view lastPathComponent(const char* path)
{
    // A null path counts as empty. Trailing slashes are dropped first, so "/a/b/" gives "b", while
    // "/" stays "/" and "" stays "".
    std::string_view p = path ? path : "";
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

} // namespace

DebugOutput& DebugOutput::sharedDebug()
{
    static DebugOutput instance;
    return instance;
}

void DebugOutput::output(const char* file, int lineNumber, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The va_list is consumed here and ended before any other call, so it is never reused.
    const std::string message = formatStringV(format, args);
    va_end(args);
    const std::string_view name = lastPathComponent(file);
    logLine("%.*s[%d]: %s", int(name.size()), name.data(), lineNumber, message.c_str());
}
