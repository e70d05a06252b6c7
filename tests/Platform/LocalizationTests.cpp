/*
 * Checks the localization lookup: the shipped English table is read as JSON and must hold only
 * strings, a set table answers known keys and falls back to the key itself otherwise, and a
 * detached thread can keep reading the table while the process exits.
 */
#include "Localization.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

TEST(Localization, TheShippedTableIsAValidTableOfTexts)
{
    const auto table = Value::readJSONFile(Sandbox::resource("Localization/en.json"));
    ASSERT_TRUE(table && table->isDictionary());
    for (const auto& [key, text] : table->dictionary())
        EXPECT_TRUE(text.isString()) << key;
    // Whether or not the key is in the shipped table, an English lookup of it answers its own
    // text.
    EXPECT_EQ(localized("Optimizing..."), "Optimizing...");
}

TEST(Localization, KnownKeysAnswerTheirTextAndUnknownKeysThemselves)
{
    // An entry whose value is not a string counts as missing, so its lookup answers the key, as
    // the third expectation shows.
    setLocalizationTable({ { "Save", Value("Sichern") }, { "Broken", Value(5) } });
    EXPECT_EQ(localized("Save"), "Sichern");
    EXPECT_EQ(localized("No such key"), "No such key");
    EXPECT_EQ(localized("Broken"), "Broken");
}

// A thread loading in the background (a station list) may still ask for a text while
// the program ends: the table outlives it.
TEST(Localization, AThreadAskingAsTheProgramEndsReadsALiveTable)
{
    // The threadsafe style runs the exiting statement in a fresh process, so exit handlers run
    // there and not in the test process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setLocalizationTable({ { "Save", Value("Sichern") } });
            static std::atomic<bool> asking { false };
            std::thread([] {
                for (;;) {
                    // Exit code 3 marks a wrong answer; a crash while exit handlers run would also
                    // fail the expected exit code 0.
                    if (localized("Save") != "Sichern")
                        std::_Exit(3);
                    // The main thread waits for this flag so that std::exit starts while the
                    // worker is already looping over lookups.
                    asking = true;
                }
            }).detach();
            while (!asking)
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
