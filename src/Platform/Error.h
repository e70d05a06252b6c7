#pragma once

#include <string>

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// What an operation that can fail reports beside its success flag.
struct Error {
    std::string domain;
    int code = 0;
    std::string description;

    static Error posix(int code, std::string description)
    {
        return { kPOSIXErrorDomain, code, std::move(description) };
    }
    static Error cocoa(int code, std::string description)
    {
        return { kCocoaErrorDomain, code, std::move(description) };
    }
};

// The error as one log line reads it: Error Domain=<domain> Code=<code> "<description>".
inline std::string describe(const Error& error)
{
    return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + error.description + "\"";
}

// Fills an optional out-parameter; returns false so failures read `return fail(error, ...)`.
inline bool fail(Error* out, Error error)
{
    if (out)
        *out = std::move(error);
    return false;
}
