#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Conversions between dates and text, on ICU's date formatting (Unicode date patterns).
// The ISO date-time form is fixed: UTC, POSIX locale, "2013-05-04T17:30:00Z"; it is what
// session files, kit descriptors and property lists store. Every other form uses the
// user's locale and time zone. Any thread may call these (not the render thread).
namespace DateCalendar {

// Seconds since 1970-01-01 UTC, with fractions; years far from today stay representable.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

Date now();

// "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'" in UTC. None for text that does not match whole.
std::optional<Date> dateWithISODateTimeString(std::string_view text);
std::string ISODateTimeString(Date date);

// "yyyy-MM-dd", the start of that day in the local time zone.
std::optional<Date> dateWithISOString(std::string_view text);
std::string ISOString(Date date);

// A dashed date ("yyyy-MM-dd") or a slashed one: "yyyy/MM/dd", "yy/MM/dd", or "MM/dd",
// which falls in the year 1000. None when it does not parse.
std::optional<Date> dateWithString(std::string_view text);

// The start of today, or of the date's own day, in the local time zone.
Date startOfTheDay();
Date startOfTheDay(Date date);

// Seconds from the start of today (not of the date's day) to the date.
double timeIntervalSinceStartOfTheDay(Date date);

// Short localized text: the time of day for today, weekday and time within this week,
// day and month within this year, else the full date; date and time for the future.
std::string userFriendlyLocalizedString(Date date);

} // namespace DateCalendar
