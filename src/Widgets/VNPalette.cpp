/*
 * Builds the application's palette from one of two fixed colour sets, chooses the set from the
 * desktop settings portal or GTK_THEME, and installs it with the Fusion style. The portal is asked
 * synchronously with a short timeout, so a missing or slow portal falls back to the environment.
 * contrastRatio gives the WCAG ratio of two colours from their relative luminance.
 */
#include "VNPalette.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStyleFactory>

#include <cmath>
#include <optional>

namespace VNPalette {

namespace {

// How long launch waits for the settings portal's answer.
constexpr int kPortalTimeoutMs = 300;

struct Colours {
    QColor window, windowText, base, alternateBase, text, button, buttonText, highlight, highlightedText, link,
        placeholder, disabledText, disabledButton, light, mid, dark, shadow, toolTipBase, toolTipText;
};

// Each brace list fills the Colours fields in their declared order.
Colours coloursFor(Contrast contrast)
{
    if (contrast == Contrast::High)
        return { Qt::black, Qt::white, Qt::black, QColor(0x1a, 0x1a, 0x1a), Qt::white, Qt::black, Qt::white,
            QColor(0xff, 0xd7, 0x00), Qt::black, QColor(0x7f, 0xd4, 0xff), QColor(0xc8, 0xc8, 0xc8),
            QColor(0xa8, 0xa8, 0xa8), Qt::black, Qt::white, Qt::white, Qt::white, Qt::white, Qt::black, Qt::white };
    return { QColor(0x1c, 0x1e, 0x22), QColor(0xc8, 0xcc, 0xd2), QColor(0x24, 0x27, 0x2c), QColor(0x2a, 0x2d, 0x33),
        QColor(0xe0, 0xe4, 0xea), QColor(0x2c, 0x30, 0x36), QColor(0xe0, 0xe4, 0xea), QColor(0xc0, 0x30, 0x30),
        Qt::white, QColor(0x8f, 0xb4, 0xe8), QColor(0x8e, 0x92, 0x98), QColor(0x76, 0x7a, 0x80),
        QColor(0x24, 0x27, 0x2c), QColor(0x46, 0x4a, 0x52), QColor(0x36, 0x39, 0x40), QColor(0x14, 0x15, 0x18),
        QColor(0x08, 0x08, 0x0a), QColor(0x2c, 0x30, 0x36), QColor(0xe0, 0xe4, 0xea) };
}

double luminance(const QColor& colour)
{
    // Linearises each sRGB channel (0 to 1) and weights the results, so black gives 0 and white
    // gives 1.
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// Gives nothing when there is no session bus, no reply within kPortalTimeoutMs, an error reply, an
// empty reply, or a value that does not convert to an unsigned integer.
std::optional<uint> portalContrast()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage read = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.portal.Settings"),
        QStringLiteral("Read"));
    read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("contrast");
    const QDBusMessage reply = bus.call(read, QDBus::Block, kPortalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // The value comes wrapped in one or two variants, as portals of different ages send it.
    QVariant value = reply.arguments().first();
    // Stops at the first value that is not itself a QDBusVariant, however deep the wrapping.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint contrast = value.toUInt(&ok);
    return ok ? std::optional<uint>(contrast) : std::nullopt;
}

} // namespace

QPalette palette(Contrast contrast)
{
    const Colours c = coloursFor(contrast);
    QPalette p;
    // Set without a group, these roles apply to every group; the Disabled entries after them then
    // override text, button and highlight in that group only, so the order matters.
    const std::pair<QPalette::ColorRole, QColor> roles[] = {
        { QPalette::Window, c.window },
        { QPalette::WindowText, c.windowText },
        { QPalette::Base, c.base },
        { QPalette::AlternateBase, c.alternateBase },
        { QPalette::Text, c.text },
        { QPalette::Button, c.button },
        { QPalette::ButtonText, c.buttonText },
        { QPalette::BrightText, Qt::white },
        { QPalette::Highlight, c.highlight },
        { QPalette::HighlightedText, c.highlightedText },
        { QPalette::Link, c.link },
        { QPalette::LinkVisited, c.link },
        { QPalette::PlaceholderText, c.placeholder },
        { QPalette::Light, c.light },
        { QPalette::Midlight, c.light },
        { QPalette::Mid, c.mid },
        { QPalette::Dark, c.dark },
        { QPalette::Shadow, c.shadow },
        { QPalette::ToolTipBase, c.toolTipBase },
        { QPalette::ToolTipText, c.toolTipText },
    };
    for (const auto& [role, colour] : roles)
        p.setColor(role, colour);
    for (QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        p.setColor(QPalette::Disabled, role, c.disabledText);
    p.setColor(QPalette::Disabled, QPalette::Button, c.disabledButton);
    p.setColor(QPalette::Disabled, QPalette::Highlight, c.mid);
    return p;
}

Contrast desktopContrast()
{
    // Once the portal answers, its value alone decides: 1 gives High and any other value gives
    // Normal. GTK_THEME is read only when the portal gives nothing.
    if (const std::optional<uint> contrast = portalContrast())
        return *contrast == 1 ? Contrast::High : Contrast::Normal;
    const QString theme = qEnvironmentVariable("GTK_THEME");
    // A case-insensitive substring match, so a theme value with "highcontrast" anywhere in it
    // counts.
    return theme.contains(QStringLiteral("HighContrast"), Qt::CaseInsensitive) ? Contrast::High : Contrast::Normal;
}

void install(Contrast contrast)
{
    // If Fusion cannot be created, the current style stays, but the palette is still set.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QApplication::setPalette(palette(contrast));
}

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    // The order of the arguments does not matter: black and white give 1.05 / 0.05 = 21, and equal
    // colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace VNPalette
