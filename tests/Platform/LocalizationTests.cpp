#include "Localization.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

TEST(Localization, TheShippedTableIsAValidTableOfTexts)
{
    const auto table = Value::readJSONFile(Sandbox::resource("Localization/en.json"));
    ASSERT_TRUE(table && table->isDictionary());
    for (const auto& [key, text] : table->dictionary())
        EXPECT_TRUE(text.isString()) << key;
    EXPECT_EQ(localized("Optimizing..."), "Optimizing...");
}

TEST(Localization, KnownKeysAnswerTheirTextAndUnknownKeysThemselves)
{
    setLocalizationTable({ { "Save", Value("Sichern") }, { "Broken", Value(5) } });
    EXPECT_EQ(localized("Save"), "Sichern");
    EXPECT_EQ(localized("No such key"), "No such key");
    EXPECT_EQ(localized("Broken"), "Broken");
}
