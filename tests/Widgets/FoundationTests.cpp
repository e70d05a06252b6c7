/*
 * Checks the base layer the widgets rest on: key-value access to a controller's registered
 * properties and actions, building a view on first use and finding its controller from a widget,
 * the chain of presented controllers, image lookup and hashing, button titles by state and target
 * events, and building objects by a registered name. Results are read back only through the public
 * calls, and the images come from the shipped image set.
 */
#include "WidgetTestSupport.h"

#include "TestSupport.h"
#include "VNArtwork.h"
#include "VNButton.h"
#include "VNImage.h"
#include "VNKeyValueCoding.h"
#include "VNNibRegistry.h"
#include "VNViewController.h"

#include <QFile>
#include <QImage>
#include <QPalette>

namespace {

using FoundationTest = WidgetTest;

// A screen with a bindable value and a nested object, as table rows bind them.
class Settings : public VNViewController {
public:
    Settings()
    {
        // Tempo gets a getter and a setter, so setValue can write it; title below has only a
        // getter, which is why setValue("title") returns false.
        registerProperty(
            "tempo", [this] { return tempo; }, [this](const QVariant& v) { tempo = v.toDouble(); });
        registerProperty("title", [this] { return QString("Song"); });
        // Boxing the nested object lets a dotted path such as "metronome.enabled" step into it; a
        // plain double like tempo cannot be stepped into, so "tempo.enabled" comes back invalid.
        registerProperty("metronome", [this] { return box(&metronome); });
        // Keeping the sender lets the test see that performAction hands its QObject through to the
        // action.
        registerAction("save:", [this](QObject* sender) { savedBy = sender; });
    }
    // The nested struct registers its own properties, so the second segment of a dotted path
    // resolves against them.
    struct Metronome : VNKeyValueCoding {
        bool enabled = false;
        Metronome()
        {
            registerProperty(
                "enabled", [this] { return enabled; }, [this](const QVariant& v) { enabled = v.toBool(); });
        }
    } metronome;
    double tempo = 120;
    QObject* savedBy = nullptr;
};

TEST_F(FoundationTest, KeyValueCodingBySingleKeyAndDottedPath)
{
    Settings s;
    EXPECT_EQ(s.value("tempo").toDouble(), 120);
    EXPECT_TRUE(s.setValue("tempo", 98.5));
    EXPECT_EQ(s.tempo, 98.5);
    EXPECT_FALSE(s.setValue("title", "Other")); // read-only
    EXPECT_FALSE(s.value("missing").isValid());
    EXPECT_TRUE(s.setValueForKeyPath("metronome.enabled", true));
    EXPECT_TRUE(s.metronome.enabled);
    EXPECT_EQ(s.valueForKeyPath("metronome.enabled").toBool(), true);
    EXPECT_FALSE(s.valueForKeyPath("tempo.enabled").isValid()); // not an object
    // An unknown first segment gives an invalid QVariant, the same as a non-object one.
    EXPECT_FALSE(s.valueForKeyPath("nothing.enabled").isValid());
    QObject sender;
    EXPECT_TRUE(s.performAction("save:", &sender));
    EXPECT_EQ(s.savedBy, &sender);
    EXPECT_FALSE(s.performAction("open:", &sender));
}

TEST_F(FoundationTest, ViewIsBuiltOnceOnFirstUseAndFindsItsController)
{
    struct Screen : VNViewController {
        int loads = 0;
        // Counting loads shows that two calls to view() return one widget built by one
        // viewDidLoad.
        void viewDidLoad() override { ++loads; }
    } screen;
    EXPECT_FALSE(screen.isViewLoaded());
    QWidget* view = screen.view();
    EXPECT_EQ(screen.view(), view);
    EXPECT_EQ(screen.loads, 1);
    auto* child = new QWidget(view);
    // A widget inside the view maps back to its controller; one outside every controller's view
    // maps to null.
    EXPECT_EQ(VNViewController::controllerOfView(child), &screen);
    QWidget stray;
    EXPECT_EQ(VNViewController::controllerOfView(&stray), nullptr);
}

TEST_F(FoundationTest, TopMostControllerFollowsTheModalChain)
{
    VNViewController root;
    root.view()->resize(400, 300);
    EXPECT_EQ(root.topMostController(), &root);
    auto* first = new VNViewController;
    auto* second = new VNViewController;
    root.presentViewController(first, false);
    first->presentViewController(second, false);
    // topMostController follows the presented chain from any link, so root and first both reach
    // second; once second is dismissed, root's top falls back to first.
    EXPECT_EQ(root.topMostController(), second);
    EXPECT_EQ(first->topMostController(), second);
    second->dismissViewController(false);
    EXPECT_EQ(root.topMostController(), first);
}

// A presented screen covers the window even where its own widgets draw nothing (a screen
// of a label and two buttons): what lies beneath does not show through.
TEST_F(FoundationTest, APresentedScreenCoversTheWindowBeneath)
{
    VNViewController root;
    root.view()->resize(400, 300);
    auto* beneath = new QWidget(root.view());
    beneath->setGeometry(root.view()->rect());
    // A red filled widget under the whole view: the centre pixel (200, 150) of the 400 x 300 grab
    // must show the presented screen's window colour, not red.
    beneath->setAutoFillBackground(true);
    QPalette red = beneath->palette();
    red.setColor(QPalette::Window, Qt::red);
    beneath->setPalette(red);
    auto* screen = new VNViewController;
    root.presentViewController(screen, false);
    const QImage shown = root.view()->grab().toImage();
    EXPECT_NE(shown.pixelColor(200, 150), QColor(Qt::red));
    EXPECT_EQ(shown.pixelColor(200, 150), screen->view()->palette().color(QPalette::Window));
    root.dismissViewController(false);
}

TEST_F(FoundationTest, ImageHashIsTheMD5OfItsPNG)
{
    const VNImage knob = VNImage::named("knob_iPad.png");
    ASSERT_FALSE(knob.isNull());
    const QByteArray digest = knob.hash();
    // An MD5 digest is 16 bytes; its 32 hex digits are compared with the first 32 characters
    // md5sum prints before the file name.
    ASSERT_EQ(digest.size(), 16);
    // The same bytes the digest was taken of, checked by coreutils.
    const QString png = QString::fromStdString((TestSupport::home() / "knob.png").string());
    ASSERT_TRUE(knob.image().save(png, "PNG"));
    std::string out;
    ASSERT_EQ(TestSupport::run("md5sum '" + png.toStdString() + "'", &out), 0);
    EXPECT_EQ(out.substr(0, 32), digest.toHex().toStdString());
    // A default-constructed image has an empty hash rather than the digest of empty bytes.
    EXPECT_TRUE(VNImage().hash().isEmpty());
}

TEST_F(FoundationTest, DeviceImageIsTheTabletOne)
{
    // The suffix goes before the last dot: "a.b.png" becomes "a.b_iPad.png", and "knob", with no
    // dot, becomes "knob_iPad." with a trailing dot, a file that is not found below.
    EXPECT_EQ(VNImage::deviceImageFileName("knob.png"), "knob_iPad.png");
    EXPECT_EQ(VNImage::deviceImageFileName("knob"), "knob_iPad.");
    EXPECT_EQ(VNImage::deviceImageFileName("a.b.png"), "a.b_iPad.png");
    EXPECT_EQ(VNImage::deviceImageNamed("knob.png").hash(), VNImage::named("knob_iPad.png").hash());
    EXPECT_TRUE(VNImage::deviceImageNamed("knob").isNull());
    EXPECT_TRUE(VNImage::named("../README").isNull());
}

TEST_F(FoundationTest, EveryDrawnImageIsShippedAtItsDrawnSize)
{
    // Each drawable artwork name must have a shipped file whose pixel size equals what the drawing
    // code produces now.
    for (const QString& name : VNArtwork::names()) {
        const VNImage shipped = VNImage::named(name);
        ASSERT_FALSE(shipped.isNull()) << name.toStdString() << " missing: run scripts/make-artwork";
        EXPECT_EQ(shipped.image().size(), VNArtwork::draw(name).size()) << name.toStdString();
    }
}

TEST_F(FoundationTest, ButtonStatesFallBackToNormal)
{
    VNButton button;
    button.setTitle("Play", VNControl::Normal);
    button.setTitle("Pause", VNControl::Selected);
    EXPECT_EQ(button.currentTitle(), "Play");
    button.setSelected(true);
    EXPECT_EQ(button.currentTitle(), "Pause");
    button.setHighlighted(true); // selected and highlighted: the selected title
    EXPECT_EQ(button.currentTitle(), "Pause");
    // No Disabled title was set, so asking for it falls back to the Normal title "Play".
    button.setEnabled(false);
    EXPECT_EQ(button.titleForState(VNControl::Disabled), "Play");
}

TEST_F(FoundationTest, TargetsGetTheEventsTheyAskedFor)
{
    QWidget parent;
    auto* button = new VNButton(&parent);
    button->setGeometry(0, 0, 50, 50);
    unsigned downs = 0, upsInside = 0, upsOutside = 0;
    button->addTarget([&](VNControl*, unsigned) { ++downs; }, VNControl::TouchDown);
    const int up = button->addTarget([&](VNControl*, unsigned) { ++upsInside; }, VNControl::TouchUpInside);
    button->addTarget([&](VNControl*, unsigned) { ++upsOutside; }, VNControl::TouchUpOutside);
    press(button, { 10, 10 });
    EXPECT_TRUE(button->isHighlighted());
    // A release at (12, 12) lies inside the button and counts as up-inside; the one at (300, 300)
    // counts as up-outside, giving two downs and one of each up.
    release(button, { 12, 12 });
    press(button, { 10, 10 });
    release(button, { 300, 300 }); // beyond the drag slop
    EXPECT_EQ(downs, 2u);
    EXPECT_EQ(upsInside, 1u);
    EXPECT_EQ(upsOutside, 1u);
    // addTarget returns an id; after removing it, a further inside release leaves upsInside at 1.
    button->removeTarget(up);
    press(button, { 10, 10 });
    release(button, { 10, 10 });
    EXPECT_EQ(upsInside, 1u);
}

TEST_F(FoundationTest, NibRegistryBuildsByName)
{
    VNNibRegistry::registerNib("Probe", [] { return new QObject; });
    // instantiate runs the factory registered under the name and hands the new object to the
    // caller, who deletes it; an unregistered name gives null.
    QObject* object = VNNibRegistry::instantiate("Probe");
    ASSERT_NE(object, nullptr);
    delete object;
    EXPECT_EQ(VNNibRegistry::instantiate("Missing"), nullptr);
}

} // namespace
