/*
 * Tests date and time text both ways: ISO date-time text in UTC, local ISO dates, dashed and
 * slashed input, start of the day, and user-friendly text. Tests that depend on time zone or
 * locale rerun this same binary as a child process under TZ and LC_ALL with TESSARO2_DATE_CHILD
 * set. Only under that variable are the DateCalendarInZone tests registered. The parent side
 * checks the child's exit status and that exactly one test passed. GNU date checks that the ISO
 * text means the same instant outside this code.
 */
#include "DateCalendar.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace DateCalendar;
namespace fs = std::filesystem;

namespace {

// Fractional seconds are kept in the Date, so tests can check that formatting drops them.
Date at(double secondsSince1970) { return Date(std::chrono::duration<double>(secondsSince1970)); }

double seconds(Date date) { return date.time_since_epoch().count(); }

// Reruns the tests named by filter in a process of their own under the given environment
// (time zone, locale); those tests only run there.
void runInEnvironment(const std::string& environment, const std::string& filter)
{
    // /proc/self/exe names the running test binary; the child reruns it.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::string output;
    const int status = TestSupport::run(
        environment + " TESSARO2_DATE_CHILD=1 '" + self.string() + "' --gtest_filter='" + filter + "' 2>&1", &output);
    EXPECT_EQ(status, 0) << environment << "\n" << output;
    // A filter that matches no registered test still exits 0, so the parent also looks for exactly
    // one passed test.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace

TEST(DateCalendar, IsoDateTimeTextBothWays)
{
    EXPECT_EQ(ISODateTimeString(at(1367688600)), "2013-05-04T17:30:00Z");
    // The .75 of a second is dropped, not rounded up.
    EXPECT_EQ(ISODateTimeString(at(1367688600.75)), "2013-05-04T17:30:00Z");
    ASSERT_TRUE(dateWithISODateTimeString("2013-05-04T17:30:00Z"));
    EXPECT_EQ(seconds(*dateWithISODateTimeString("2013-05-04T17:30:00Z")), 1367688600);

    // Each case is refused: a date alone, a space instead of T, a missing Z, month 13, hour 25,
    // surrounding characters, and a stray non-ASCII byte.
    for (const char* bad : { "", "2013-05-04", "2013-05-04 17:30:00Z", "2013-05-04T17:30:00", "2013-13-04T17:30:00Z",
             "2013-05-04T25:30:00Z", "2013-05-04T17:30:00Z ", "x2013-05-04T17:30:00Z", "\xFF" })
        EXPECT_EQ(dateWithISODateTimeString(bad), std::nullopt) << bad;
}

TEST(DateCalendar, GnuDateReadsTheIsoText)
{
    for (double when : { 0.0, 951782400.0, 1367688600.0, 1700000000.0, 4102444799.0 }) {
        const std::string text = ISODateTimeString(at(when));
        std::string output;
        ASSERT_EQ(TestSupport::run("date -u -d '" + text + "' +%s", &output), 0) << text;
        EXPECT_EQ(std::stod(output), when) << text;
        // value_or(at(-1)) turns a failed parse into -1, which matches none of the instants
        // checked.
        EXPECT_EQ(seconds(dateWithISODateTimeString(text).value_or(at(-1))), when) << text;
    }
}

// The ISO date-time text is the same whatever the user's zone and locale.
TEST(DateCalendar, IsoTextIgnoresZoneAndLocale)
{
    for (const char* environment :
        { "TZ=America/St_Johns LC_ALL=th_TH.UTF-8", "TZ=Pacific/Kiritimati LC_ALL=ja_JP", "TZ=UTC LC_ALL=C" })
        runInEnvironment(environment, "DateCalendarInZone.IsoText");
}

static void inZoneIsoText()
{
    EXPECT_EQ(ISODateTimeString(at(1367688600)), "2013-05-04T17:30:00Z");
    EXPECT_EQ(seconds(dateWithISODateTimeString("2013-05-04T17:30:00Z").value_or(at(0))), 1367688600);
}

// Newfoundland is 2:30 behind UTC in May: local days start at 02:30Z.
TEST(DateCalendar, LocalDatesUseTheUsersZone)
{
    runInEnvironment("TZ=America/St_Johns LC_ALL=en_US.UTF-8", "DateCalendarInZone.LocalDates");
}

static void inZoneLocalDates()
{
    const std::optional<Date> day = dateWithISOString("2013-05-04");
    ASSERT_TRUE(day);
    EXPECT_EQ(ISODateTimeString(*day), "2013-05-04T02:30:00Z");
    EXPECT_EQ(ISOString(at(1367688600)), "2013-05-04");
    EXPECT_EQ(ISOString(at(1367634000)), "2013-05-03"); // 02:20Z is still the 3rd locally
    EXPECT_EQ(ISODateTimeString(startOfTheDay(at(1367688600))), "2013-05-04T02:30:00Z");
    EXPECT_EQ(dateWithISOString(""), std::nullopt);
    // dateWithISOString takes a bare date only; full date-time text is refused.
    EXPECT_EQ(dateWithISOString("2013-05-04T00:00:00Z"), std::nullopt);
}

TEST(DateCalendar, DashedAndSlashedDates)
{
    runInEnvironment("TZ=UTC LC_ALL=en_US.UTF-8", "DateCalendarInZone.DashedAndSlashedDates");
}

static void inZoneDashedAndSlashedDates()
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "2013-05-04", "2013-05-04T00:00:00Z" },
        { "2013/05/04", "2013-05-04T00:00:00Z" },
        { "13/05/04", "2013-05-04T00:00:00Z" },
        { "5/4", "1000-05-04T00:00:00Z" },
        { "1000/5/4", "1000-05-04T00:00:00Z" },
    };
    for (const auto& [text, iso] : cases) {
        const std::optional<Date> date = dateWithString(text);
        ASSERT_TRUE(date) << text;
        EXPECT_EQ(ISODateTimeString(*date), iso) << text;
    }
    // Refused: too many parts, empty text, month 13, 30 February, month names, and a dashed
    // year-month.
    for (const char* bad : { "1/2/3/4", "", "13/05", "2013/02/30", "may 4", "2013-05" })
        EXPECT_EQ(dateWithString(bad), std::nullopt) << bad;
}

TEST(DateCalendar, StartOfTheDay)
{
    const Date start = startOfTheDay();
    const Date current = now();
    EXPECT_LE(start, current);
    // The 25-hour bound still holds on a day lengthened by a clock change.
    EXPECT_LT(seconds(current) - seconds(start), 25 * 3600.0);
    EXPECT_EQ(ISOString(start), ISOString(current));
    EXPECT_NEAR(timeIntervalSinceStartOfTheDay(current), seconds(current) - seconds(start), 1.0);
    // Measured from today's start, whatever day the date is on.
    EXPECT_NEAR(timeIntervalSinceStartOfTheDay(at(seconds(start) - 86400 * 3)), -86400.0 * 3, 3600.0);
}

TEST(DateCalendar, UserFriendlyText)
{
    runInEnvironment("TZ=UTC LC_ALL=en_US.UTF-8", "DateCalendarInZone.UserFriendlyText");
}

static void inZoneUserFriendlyText()
{
    // Earlier today (an hour ago, or half-way since midnight just after it): time only.
    const double sinceMidnight = timeIntervalSinceStartOfTheDay(now());
    // Halving the time since midnight keeps the instant within today even just after midnight,
    // where a full hour back would land yesterday.
    const std::string today = userFriendlyLocalizedString(at(seconds(now()) - std::min(3600.0, sinceMidnight / 2)));
    EXPECT_NE(today.find(':'), std::string::npos) << today;
    EXPECT_TRUE(today.ends_with("AM") || today.ends_with("PM")) << today;
    EXPECT_EQ(today.find('/'), std::string::npos) << today;

    // An earlier day in another year is written as month name, day and year, with no time.
    EXPECT_EQ(userFriendlyLocalizedString(at(1367688600)), "May 4, 2013");
    const std::string future = userFriendlyLocalizedString(at(seconds(now()) + 86400 * 400));
    EXPECT_NE(future.find('/'), std::string::npos) << future;
    EXPECT_NE(future.find(':'), std::string::npos) << future;
}

// The tests above that run in a zone of their own exist only in that process.
namespace {

// Wraps a plain function as a test, so the child can register the function bodies at run time.
template <void (*body)()> class InZone : public ::testing::Test {
    void TestBody() override { body(); }
};

template <void (*body)()> void registerInZone(const char* name)
{
    ::testing::RegisterTest("DateCalendarInZone", name, nullptr, nullptr, __FILE__, __LINE__,
        []() -> ::testing::Test* { return new InZone<body>; });
}

// This runs during static initialization, before gtest runs tests, so the child's in-zone tests
// exist when the filter is applied. The parent leaves them out because it never sets
// TESSARO2_DATE_CHILD.
const bool registered = [] {
    if (std::getenv("TESSARO2_DATE_CHILD")) {
        registerInZone<inZoneIsoText>("IsoText");
        registerInZone<inZoneLocalDates>("LocalDates");
        registerInZone<inZoneDashedAndSlashedDates>("DashedAndSlashedDates");
        registerInZone<inZoneUserFriendlyText>("UserFriendlyText");
    }
    return true;
}();

} // namespace
