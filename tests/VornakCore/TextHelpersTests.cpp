#include "TextHelpers.h"

#include <gtest/gtest.h>

TEST(TextHelpers, PathStringMakesFileSafeNamesOfTheSameUtf16Length)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "My Song!", "My-Song_" },
        { "two\twords", "two-words" },
        { "no\u00A0break", "no-break" }, // NBSP
        { "line\u2028sep\r\n", "line-sep--" }, // line separator, CR LF
        { "Caf\u00E9", "Caf_" }, // precomposed é: one unit
        { "Cafe\u0301", "Cafe_" }, // e + combining acute
        { "\u00E0\u00E9\u00EE", "___" }, // one "_" per accented letter
        { "take \U0001F3B8", "take-__" }, // beyond the basic plane: two units
        { "a/b\\c:d", "a_b_c_d" },
        { "keep-._ AZaz09", "keep-._-AZaz09" },
        { "", "" },
    };
    for (const auto& [title, expected] : cases)
        EXPECT_EQ(pathString(title), expected) << title;
}

TEST(TextHelpers, TextThatIsNotUtf8IsRefused)
{
    for (const std::string bad : { "\xFF", "abc\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80" }) {
        EXPECT_EQ(pathString(bad), std::nullopt);
        EXPECT_EQ(iniValue("[s]\nk=" + bad), std::nullopt);
    }
}

TEST(TextHelpers, IniValueReadsSectionsAndKeys)
{
    const IniSections expected = { { "", { { "key", "value" } } }, { "a", { { "x", "2" } } } };
    EXPECT_EQ(iniValue("key=value\n[a]\nx = 1\nx=2\n"), expected);

    // An empty section is not stored; comments and blank lines fall anywhere; CR LF lines.
    EXPECT_EQ(iniValue("[b]\n[c]\r\n\r\n; note\r\n  k = v w  \r\n"), (IniSections { { "c", { { "k", "v w" } } } }));
    // A section named twice keeps the later one; text after "]" is ignored.
    EXPECT_EQ(iniValue("[s] trailing\na=1\n[s]\nb=2\n"), (IniSections { { "s", { { "b", "2" } } } }));
    // The value runs past further "=" signs.
    EXPECT_EQ(iniValue("u=http://x/?a=b"), (IniSections { { "", { { "u", "http://x/?a=b" } } } }));
    EXPECT_EQ(iniValue(""), IniSections {});
}

TEST(TextHelpers, IniValueRefusesMalformedLines)
{
    for (const char* text : { "key=", "=value", "[c", "just words", "[ok]\na=1\nbroken" })
        EXPECT_EQ(iniValue(text), std::nullopt) << text;
}

TEST(TextHelpers, IniValueReadsAPlaylist)
{
    const char* playlist = "[playlist]\n"
                           "NumberOfEntries=2\n"
                           "File1=http://127.0.0.1:8000/stream\n"
                           "Title1=Station One\n"
                           "Length1=-1\n"
                           "File2=http://127.0.0.1:8000/backup\n"
                           "Version=2\n";
    const std::optional<IniSections> sections = iniValue(playlist);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->count("playlist"), 1u);
    const auto& entries = sections->at("playlist");
    EXPECT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries.at("File1"), "http://127.0.0.1:8000/stream");
    EXPECT_EQ(entries.at("Title1"), "Station One");
}
