/*
 * Converts between Date values and text through ICU. Parsing is strict and must consume the whole
 * string, formatting follows the locale through skeletons, and a relative display form is chosen
 * by how far back a date lies. The ISO date-time form uses a per-thread formatter fixed to
 * en_US_POSIX and GMT. Every other form uses the default locale and time zone, so a plain ISO date
 * names local midnight, and startOfTheDay relies on that.
 */
#include "DateCalendar.h"

#include <algorithm>
#include <memory>
#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <vector>

namespace DateCalendar {

namespace {

// ICU's UDate counts milliseconds, so the Date's count is scaled by 1000 here and divided back
// into seconds in fromUDate.
UDate toUDate(Date date) { return date.time_since_epoch().count() * 1000.0; }

Date fromUDate(UDate milliseconds) { return Date(std::chrono::duration<double>(milliseconds / 1000.0)); }

icu::UnicodeString unicode(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

std::string utf8(const icu::UnicodeString& text)
{
    std::string out;
    return text.toUTF8String(out);
}

// A strict formatter (no lenient parsing) with the user's locale and time zone.
std::unique_ptr<icu::SimpleDateFormat> localFormatter(const char* pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern), status);
    if (U_FAILURE(status))
        return nullptr;
    // Non-lenient parsing refuses out-of-range fields rather than rolling them over into the next
    // month or year.
    formatter->setLenient(false);
    return formatter;
}

// Parses the whole text or nothing.
std::optional<Date> parse(const icu::DateFormat* formatter, std::string_view text)
{
    // A null formatter, from a failed construction, also gives none.
    if (!formatter || text.empty())
        return std::nullopt;
    const icu::UnicodeString string = unicode(text);
    icu::ParsePosition position(0);
    const UDate date = formatter->parse(string, position);
    // A set error index means the parse failed. An index short of the length means trailing
    // characters were left. Either one gives none.
    if (position.getErrorIndex() >= 0 || position.getIndex() != string.length())
        return std::nullopt;
    return fromUDate(date);
}

std::string format(const icu::DateFormat* formatter, Date date)
{
    if (!formatter)
        return {};
    icu::UnicodeString out;
    formatter->format(toUDate(date), out);
    return utf8(out);
}

// ICU formatters are not safe to share between threads; each thread keeps its own.
const icu::SimpleDateFormat* isoDateTimeFormatter()
{
    // Built once per thread on first use, with a fixed locale so the form does not follow the
    // user's locale, and with GMT so the literal Z holds. On failure the formatter is null, so
    // parse gives none and format gives an empty string.
    thread_local const std::unique_ptr<icu::SimpleDateFormat> formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto f = std::make_unique<icu::SimpleDateFormat>(
            icu::UnicodeString("yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'"), icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status))
            return std::unique_ptr<icu::SimpleDateFormat>();
        f->setTimeZone(*icu::TimeZone::getGMT());
        f->setLenient(false);
        return f;
    }();
    return formatter.get();
}

std::string formatWithTemplate(const char* skeleton, Date date)
{
    UErrorCode status = U_ZERO_ERROR;
    // Turns a skeleton into the default locale's best pattern, for example "hm" into that locale's
    // own hour-minute order and separators. A generator is made on every call, and any ICU failure
    // gives an empty string.
    const std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status))
        return {};
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
    if (U_FAILURE(status))
        return {};
    icu::SimpleDateFormat formatter(pattern, icu::Locale::getDefault(), status);
    if (U_FAILURE(status))
        return {};
    return format(&formatter, date);
}

// ICU refuses a one-digit month or day where the pattern has two ("2013/5/4"), which
// the date forms here accept: such parts get a leading zero first.
std::optional<Date> parseDate(const char* pattern, std::string_view text, char separator)
{
    std::string padded;
    for (size_t start = 0;;) {
        // Example: "2013/5/4" is rebuilt part by part as "2013/05/04". When no separator remains,
        // find gives npos and the minimum clamps it to the text's end.
        const size_t end = std::min(text.find(separator, start), text.size());
        // The first part is never padded, so a one-digit year stays as written.
        if (start > 0 && end - start == 1)
            padded += '0';
        padded.append(text.substr(start, end - start));
        if (end == text.size())
            break;
        padded += separator;
        start = end + 1;
    }
    return parse(localFormatter(pattern).get(), padded);
}

} // namespace

Date now() { return Date(std::chrono::system_clock::now()); }

std::optional<Date> dateWithISODateTimeString(std::string_view text)
{
    // ICU lets a trailing literal go missing; only text that formats back the same is taken.
    const std::optional<Date> date = parse(isoDateTimeFormatter(), text);
    if (!date || ISODateTimeString(*date) != text)
        return std::nullopt;
    return date;
}

std::string ISODateTimeString(Date date) { return format(isoDateTimeFormatter(), date); }

std::optional<Date> dateWithISOString(std::string_view text) { return parseDate("yyyy-MM-dd", text, '-'); }

// Formats in the default time zone, so the day written is the local one.
std::string ISOString(Date date) { return format(localFormatter("yyyy-MM-dd").get(), date); }

std::optional<Date> dateWithString(std::string_view text)
{
    if (text.find('/') == std::string_view::npos)
        return dateWithISOString(text);
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t slash = text.find('/', start);
        // substr with an npos length takes the rest, so the last part needs no special case.
        parts.push_back(text.substr(start, slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    std::string full(text);
    // A month/day pair gets year 1000 in front. Example: "5/4" becomes "1000/5/4", which is then
    // parsed with yyyy as 1000-05-04.
    if (parts.size() == 2)
        full = "1000/" + full;
    else if (parts.size() != 3)
        return std::nullopt;
    const size_t firstLength = full.find('/');
    // A first part of one or two characters selects the two-digit-year pattern. Example: "13/5/4"
    // is padded to "13/05/04" and parsed with yy/MM/dd.
    return parseDate(firstLength < 3 ? "yy/MM/dd" : "yyyy/MM/dd", full, '/');
}

Date startOfTheDay() { return startOfTheDay(now()); }

// Formatting as a local ISO date and parsing it back yields local midnight of the date's day. If
// that fails, the date itself is returned.
Date startOfTheDay(Date date) { return dateWithISOString(ISOString(date)).value_or(date); }

// Measured from the start of the current day, not of the date's own day, so a date on an earlier
// day gives a negative count.
double timeIntervalSinceStartOfTheDay(Date date) { return (date - startOfTheDay()).count(); }

std::string userFriendlyLocalizedString(Date date)
{
    const Date current = now();
    // A future date shows both date and time in the locale's short styles.
    if (date > current) {
        const std::unique_ptr<icu::DateFormat> formatter(
            icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kShort));
        return format(formatter.get(), date);
    }
    // After local midnight today, only the time is shown.
    if (date > startOfTheDay())
        return formatWithTemplate("hm", date);

    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    // Without a calendar, the full year-month-day form is used.
    if (U_FAILURE(status))
        return formatWithTemplate("yyyyMMMd", date);
    calendar->setTime(toUDate(current), status);
    const int32_t year = calendar->get(UCAL_YEAR, status);
    const int32_t week = calendar->get(UCAL_WEEK_OF_YEAR, status);
    // Clearing all fields before setting the year and week makes getTime resolve to the first
    // moment of that week. After the second clear, with only the year set, getTime resolves to the
    // year's first day.
    calendar->clear();
    calendar->set(UCAL_YEAR, year);
    calendar->set(UCAL_WEEK_OF_YEAR, week);
    const UDate startOfWeek = calendar->getTime(status);
    calendar->clear();
    calendar->set(UCAL_YEAR, year);
    const UDate startOfYear = calendar->getTime(status);
    // Errors from the get, set and getTime calls accumulate in status and are checked here once.
    if (U_FAILURE(status))
        return formatWithTemplate("yyyyMMMd", date);
    // Within this week the weekday and time are shown, within this year the day and month, and
    // otherwise the full date.
    if (toUDate(date) > startOfWeek)
        return formatWithTemplate("Ehm", date);
    return formatWithTemplate(toUDate(date) > startOfYear ? "dMMM" : "yyyyMMMd", date);
}

} // namespace DateCalendar
