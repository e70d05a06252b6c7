/*
 * Checks the application palettes. It compares the contrast ratio of text roles against the roles
 * they are drawn on, in both the normal and the high-contrast palette. It also checks how the
 * contrast the desktop asks for is read from the GTK theme when no session bus is reachable. Every
 * check works on colours and values returned by VNPalette, not on shown widgets.
 */
#include "WidgetTestSupport.h"

#include "VNPalette.h"

#include <cstdlib>

namespace {

using VNPalette::Contrast;

// An empty fixture that only gives these tests WidgetTest's setup.
class PaletteTest : public WidgetTest { };

} // namespace

// Text is readable on what it stands on in both palettes: WCAG's 4.5 for normal contrast
// (3 for disabled text), 7 when the desktop asks for more, and never less than in the
// normal palette.
TEST_F(PaletteTest, TextIsReadableOnWhatItStandsOnAndMoreSoAtHighContrast)
{
    struct Pair {
        QPalette::ColorGroup group;
        QPalette::ColorRole text, ground;
        double normal;
    };
    // Links, placeholders and tooltips are checked in the active group only; the disabled group is
    // checked just for plain text and button text.
    const Pair pairs[] = {
        { QPalette::Active, QPalette::WindowText, QPalette::Window, 4.5 },
        { QPalette::Active, QPalette::Text, QPalette::Base, 4.5 },
        { QPalette::Active, QPalette::ButtonText, QPalette::Button, 4.5 },
        { QPalette::Active, QPalette::HighlightedText, QPalette::Highlight, 4.5 },
        { QPalette::Active, QPalette::Link, QPalette::Base, 4.5 },
        { QPalette::Active, QPalette::PlaceholderText, QPalette::Base, 4.5 },
        { QPalette::Active, QPalette::ToolTipText, QPalette::ToolTipBase, 4.5 },
        { QPalette::Disabled, QPalette::Text, QPalette::Base, 3 },
        { QPalette::Disabled, QPalette::ButtonText, QPalette::Button, 3 },
    };
    const QPalette normal = VNPalette::palette(Contrast::Normal);
    const QPalette high = VNPalette::palette(Contrast::High);
    for (const Pair& pair : pairs) {
        // Groups and roles are printed as their enum numbers, which is enough to tell a failing
        // pair apart.
        SCOPED_TRACE(
            std::to_string(pair.group) + " " + std::to_string(pair.text) + " on " + std::to_string(pair.ground));
        const double n
            = VNPalette::contrastRatio(normal.color(pair.group, pair.text), normal.color(pair.group, pair.ground));
        const double h
            = VNPalette::contrastRatio(high.color(pair.group, pair.text), high.color(pair.group, pair.ground));
        EXPECT_GE(n, pair.normal);
        EXPECT_GE(h, 7.0);
        // The high palette must pass 7, and must also never have less contrast than the normal
        // palette, pair by pair.
        EXPECT_GE(h, n);
    }
    // Lightness is on Qt's 0 to 255 scale, so below 64 is a dark window.
    EXPECT_LT(normal.color(QPalette::Window).lightness(), 64) << "the application is dark";
    // Black on white is the largest ratio, (1 + 0.05) / (0 + 0.05) = 21, which checks the formula
    // itself.
    EXPECT_NEAR(VNPalette::contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
}

// Without a settings portal the GTK theme tells: a high-contrast theme asks for more.
TEST_F(PaletteTest, AHighContrastThemeAsksForMoreContrast)
{
    // Both variables are saved first, because the test changes the process environment and must
    // put it back for later tests.
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray theme = qgetenv("GTK_THEME");
    // With no session bus address the settings portal is out of reach, so the answer must come
    // from GTK_THEME.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    for (const auto& [name, contrast] :
        { std::pair { "HighContrast", Contrast::High }, std::pair { "Adwaita:dark", Contrast::Normal } }) {
        qputenv("GTK_THEME", name);
        EXPECT_EQ(VNPalette::desktopContrast(), contrast) << name;
    }
    // A theme that was unset is unset again rather than set to empty, and the bus address is only
    // restored if it was set.
    if (theme.isEmpty())
        qunsetenv("GTK_THEME");
    else
        qputenv("GTK_THEME", theme);
    if (!bus.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}
