#include "InstrumentTestSupport.h"

#include "DLMIDIAudioUnit.h"
#include "DLMIDIConfigurationViewController.h"
#include "DLMIDIPlugin.h"
#include "DLPad.h"
#include "KRMetronomeAudioUnit.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "KitsViewController.h"
#include "SlidingModalViewController.h"
#include "VNPopoverController.h"
#include "VNSlidingButton.h"
#include "VNTableView.h"
#include "VNVolumeLevelIndicator.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <array>
#include <string>
#include <vector>

using namespace InstrumentTestEvents;

namespace {

// Downstream of the instrument: hears the MIDI messages of the pads.
class Listener : public VNAudioUnit {
public:
    VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit*, VNAudioUnit*) override
    {
        if (message == KRAudioUnitMessageMIDI) {
            const auto* b = static_cast<const VNMIDIEvent*>(argument)->bytes;
            midi.push_back((b[0] == 0x90 ? "on " : "off ") + std::to_string(b[1]) + "/" + std::to_string(b[2]));
        }
        return 0;
    }
    std::vector<std::string> midi;
};

class InstrumentScreenTest : public InstrumentTest {
protected:
    void SetUp() override
    {
        InstrumentTest::SetUp();
        // The unit a running graph would have made of the registry's "drums".
        instrument = std::make_shared<DLMIDIAudioUnit>();
        listener->attach(instrument);
        ASSERT_TRUE(model->addEffectWithPlugin(DLMIDIPlugin::plugin(), "drums"));
        track = KRTrackFactory::trackOfType(KRTrackTypeMusic, session->sampleFormat(), session->sampleRate());
        // Another track first, so the screen must find the one that plays its instrument.
        ASSERT_TRUE(model->addTrack(KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100)));
        ASSERT_TRUE(model->addTrack(track));
        model->setTrackInput(track, "drums");
        model->setVolume(0.8f, track);
        loop.drain();
    }
    void TearDown() override
    {
        screen.reset();
        listener->detach(instrument.get());
        InstrumentTest::TearDown();
    }
    DLMIDIConfigurationViewController& open()
    {
        screen = std::make_unique<DLMIDIConfigurationViewController>("drums", *model);
        screen->setInstrumentSource([this] { return instrument; });
        screen->view()->resize(560, 400);
        return *screen;
    }
    std::vector<std::string> take() { return std::exchange(listener->midi, {}); }

    std::shared_ptr<DLMIDIAudioUnit> instrument;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::shared_ptr<KRSoundTrack> track;
    std::unique_ptr<DLMIDIConfigurationViewController> screen;
};

using Midi = std::vector<std::string>;

QPointF centre(DLPadsView* view, int pad) { return QRectF(view->pad(pad)->geometry()).center(); }

} // namespace

TEST_F(InstrumentScreenTest, PadIPlaysNoteThirtySixPlusIAtFullVelocity)
{
    auto& s = open();
    DLPadsView* pads = s.padsView();
    press(pads, centre(pads, 5));
    move(pads, centre(pads, 6));
    release(pads, centre(pads, 6));
    EXPECT_EQ(take(), Midi({ "on 41/127", "off 41/0", "on 42/127", "off 42/0" }));
    pads->setFocus();
    QTest::keyPress(pads, Qt::Key_4);
    QTest::keyRelease(pads, Qt::Key_4);
    EXPECT_EQ(take(), Midi({ "on 51/127", "off 51/0" }));
}

TEST_F(InstrumentScreenTest, TheFaderIsTheVolumeOfTheTrackThatPlaysTheInstrument)
{
    auto& s = open();
    EXPECT_EQ(s.trackWeSatOn(), track);
    EXPECT_FLOAT_EQ(s.volumeButton()->value(), 0.2f);
    s.volumeButton()->setValue(0.75f);
    s.volumeButton()->sendActions(VNControl::ValueChanged);
    EXPECT_FLOAT_EQ(model->volumeOfTrack(*track), 0.25f);
    model->setVolume(0.5f, track); // another screen's fader
    loop.drain();
    EXPECT_FLOAT_EQ(s.volumeButton()->value(), 0.5f);

    // The keyboard moves it too; up is louder.
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QCoreApplication::sendEvent(s.volumeButton(), &up);
    EXPECT_FLOAT_EQ(model->volumeOfTrack(*track), 0.55f);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(s.volumeButton());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Slider);
    ASSERT_NE(accessible->valueInterface(), nullptr);
    EXPECT_NEAR(accessible->valueInterface()->currentValue().toDouble(), 0.55, 1e-6);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Track volume");

    // Without a track the fader shows silence and moves nothing; the meters read 0.
    model->setTrackInput(track, std::nullopt);
    auto& lonely = open();
    EXPECT_EQ(lonely.trackWeSatOn(), nullptr);
    EXPECT_FLOAT_EQ(lonely.volumeButton()->value(), 1.0f);
    lonely.volumeButton()->setValue(0.0f);
    lonely.volumeButton()->sendActions(VNControl::ValueChanged);
    EXPECT_FLOAT_EQ(model->volumeOfTrack(*track), 0.55f);
    EXPECT_EQ(lonely.currentValueForVolumeLevelIndicator(lonely.leftVolumeIndicator()), 0.0f);
}

TEST_F(InstrumentScreenTest, TheBeatDisplayShowsBarBeatAndOneLight)
{
    struct Case {
        int beatsPerBar;
        unsigned long n;
        const char* shown;
        int light; // -1: none
    };
    const Case cases[] = {
        { 4, 0, "1:1", 0 },
        { 4, 5, "2:2", 1 },
        { 3, 7, "3:2", 1 },
        { 6, 4, "1:5", -1 },
        { 6, 9, "2:4", 3 },
        { 0, 2, "1:3", 2 }, // no beats per bar: bar 1, beat n + 1
        { 0, 5, "1:6", -1 },
    };
    auto& s = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.beatsPerBar) + "/" + std::to_string(c.n));
        session->setTimeSignature({ c.beatsPerBar, c.beatsPerBar == 6 ? 8 : 4 });
        s.setBeats(c.n);
        EXPECT_EQ(s.measureLabel()->text(), c.shown);
        for (int light = 0; light < 4; ++light)
            EXPECT_EQ(s.beatLight(light)->isVisibleTo(s.view()), light == c.light) << light;
    }
    // The count already shown changes nothing.
    s.measureLabel()->setText("x");
    s.setBeats(5);
    EXPECT_EQ(s.measureLabel()->text(), "x");

    // The metronome's ticks move it.
    session->setTimeSignature({ 4, 4 });
    center.post(
        KRMetronomeAudioUnitDidTickNotification, nullptr, Value(Value::Dictionary { { "Beats", Value(13.0) } }));
    EXPECT_EQ(s.beats(), 13u);
    EXPECT_EQ(s.measureLabel()->text(), "4:2");
}

// Record arms the pads' track while stopped, and never disarms it: not one the last take
// left armed, not one the user armed.
TEST_F(InstrumentScreenTest, RecordWhileStoppedArmsThePadsTrackAndNeverDisarmsIt)
{
    int alerts = 0;
    UserInterfaceHooks::installed().messageShown
        = [&](const std::string&, const std::string&, const std::string&) { ++alerts; };
    auto& s = open();
    ASSERT_FALSE(model->isTrackRecordable(*track));
    s.record();
    EXPECT_TRUE(model->isTrackRecordable(*track));
    model->stop();
    s.record();
    EXPECT_TRUE(model->isTrackRecordable(*track)) << "the last take's arming";
    model->stop();
    model->setTrackRecordable(track, false);
    model->setTrackRecordable(track, true);
    s.record();
    EXPECT_TRUE(model->isTrackRecordable(*track)) << "the user's arming";
    model->stop();
}

TEST_F(InstrumentScreenTest, AChosenKitLoadsIntoTheInstrumentAndTitlesTheScreen)
{
    auto& s = open();
    auto kit = [&] { return model->effectForName("drums")->parameters.at("SoundKit").stringValue(); };
    s.chooseKit("ramp.vnloop");
    EXPECT_EQ(kit(), "ramp.vnloop") << "the instrument's setting, which the next graph loads";
    EXPECT_EQ(s.title(), QString::fromUtf8("Drumlet – ramp"));

    // Through the list: it slides over the screen and away on a choice.
    s.view()->show();
    s.selectKit();
    auto* sliding = s.findChild<SlidingModalViewController*>();
    ASSERT_NE(sliding, nullptr);
    auto* list = qobject_cast<KitsViewController*>(sliding->presentedViewController());
    ASSERT_NE(list, nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(list->view()->geometry(), s.view()->rect(), 5000); // covers the pads whole
    const Value::Array& kits = list->kits();
    const auto synth = std::find_if(
        kits.begin(), kits.end(), [](const Value& kit) { return kit["Title"].stringValue() == "Synth Kit"; });
    ASSERT_NE(synth, kits.end());
    list->tableView()->selectRow({ 0, int(synth - kits.begin()) });
    EXPECT_EQ(kit(), DLMIDIAudioUnit::kDefaultSoundKit);
    EXPECT_EQ(s.title(), QString::fromUtf8("Drumlet – Synth Kit"));
    // The list slides away, then its presenter goes.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return s.findChild<SlidingModalViewController*>() == nullptr;
        },
        30000))
        << "the kit list's presenter stayed";
    s.view()->hide();
}

// In a popover over a window whose R records: the pad keys play the pads wherever the
// keyboard is while the pads show (a control of theirs, a disabled one, a label, the popover
// around them, the window behind) and never reach the window; a text field still types them.
// Over the kit list they play nothing and still stay the screen's; Escape there goes back to
// the pads. Closed, even while they fade out, the pads leave the keys to the window. Floating,
// the same holds, and the floating pads offer no Float.
TEST_F(InstrumentScreenTest, PadKeysAreThePadsWhereverTheKeyboardIs)
{
    QWidget host;
    host.resize(900, 700);
    int recorded = 0;
    auto* record = new QAction(&host);
    record->setShortcut(QKeySequence(Qt::Key_R));
    QObject::connect(record, &QAction::triggered, [&] { ++recorded; });
    host.addAction(record);
    auto* field = new QLineEdit(&host);
    field->setAccessibleName("Name");
    field->setGeometry(10, 650, 200, 30);
    // A view of the window that answers keys of its own, beside the pads.
    auto* beside = new QWidget(&host);
    beside->setAccessibleName("Beside");
    beside->setFocusPolicy(Qt::StrongFocus);
    beside->setGeometry(300, 650, 30, 30);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QApplication::setActiveWindow(&host);
    auto* shown = new DLMIDIConfigurationViewController("drums", *model);
    shown->setInstrumentSource([this] { return instrument; });
    auto popover = VNPopoverController::create(shown);
    popover->presentPopoverFromRect({ 100, 100, 20, 20 }, &host, VNPopoverController::ArrowAny, false);
    auto* stop = shown->view()->findChild<QWidget*>("stopButton");
    ASSERT_NE(stop, nullptr);
    ASSERT_FALSE(stop->isEnabled()) << "Stop is disabled while stopped";
    const auto keysPlay = [&](QWidget* at) {
        SCOPED_TRACE(at->objectName().toStdString() + " " + at->metaObject()->className());
        const int was = recorded;
        at->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(at, Qt::Key_Z);
        QTest::keyClick(at, Qt::Key_R);
        EXPECT_EQ(take(), Midi({ "on 36/127", "off 36/0", "on 47/127", "off 47/0" }));
        EXPECT_EQ(recorded, was) << "R reached the window";
    };
    for (const char* name : { "playButton", "recordButton", "kitsButton", "volumeButton", "tempoLabel" })
        keysPlay(shown->view()->findChild<QWidget*>(name));
    keysPlay(stop);
    keysPlay(popover->view());
    keysPlay(popover->popoverView());
    keysPlay(beside);
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(field, "zr");
    EXPECT_EQ(field->text(), "zr");
    EXPECT_EQ(take(), Midi {});

    shown->selectKit();
    auto* sliding = shown->findChild<SlidingModalViewController*>();
    ASSERT_NE(sliding, nullptr);
    auto* list = qobject_cast<KitsViewController*>(sliding->presentedViewController());
    ASSERT_NE(list, nullptr);
    auto* back = list->view()->findChild<QWidget*>("backButton");
    ASSERT_NE(back, nullptr);
    back->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(back, Qt::Key_R);
    EXPECT_EQ(take(), Midi {});
    EXPECT_EQ(recorded, 0);
    QTest::keyClick(back, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(shown->findChild<SlidingModalViewController*>() == nullptr, 5000);
    EXPECT_TRUE(popover->isPopoverVisible()) << "Escape in the kit list closed the pads";
    QTest::keyClick(shown->view(), Qt::Key_Escape);
    EXPECT_FALSE(popover->isPopoverVisible());
    QCoreApplication::processEvents();
    // Gone, the pads leave R to the window.
    QTest::keyClick(beside, Qt::Key_R);
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(take(), Midi {});
    // So they do from the moment they are closed, while they still fade out.
    VNAnimation::setTimeScale(1);
    beside->setFocus(Qt::MouseFocusReason);
    popover->presentPopoverFromRect({ 100, 100, 20, 20 }, &host, VNPopoverController::ArrowAny, false);
    keysPlay(shown->view()->findChild<QWidget*>("playButton"));
    popover->dismissPopoverAnimated(true);
    ASSERT_TRUE(popover->isPopoverVisible() && shown->view()->isVisible()) << "gone at once: nothing to try";
    ASSERT_EQ(QApplication::focusWidget(), beside);
    QTest::keyClick(beside, Qt::Key_R);
    EXPECT_EQ(recorded, 2) << "R played a fading pad";
    EXPECT_EQ(take(), Midi {});
    QTRY_VERIFY_WITH_TIMEOUT(!popover->isPopoverVisible(), 5000);
    VNAnimation::setTimeScale(0);

    auto& docked = open();
    docked.view()->setParent(&host);
    docked.view()->show();
    DLMIDIConfigurationViewController* floating = docked.makeFloating();
    ASSERT_NE(floating, nullptr);
    docked.view()->hide();
    EXPECT_EQ(floating->view()->findChild<QWidget*>("floatButton"), nullptr) << "floating pads offer Float";
    for (QWidget* at : { static_cast<QWidget*>(floating->view()), floating->view()->findChild<QWidget*>("playButton"),
             floating->view()->findChild<QWidget*>("stopButton"), beside })
        keysPlay(at);
    floating->dismiss();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Pads taken down while they show (their window closed with the application) leave no key
// of theirs behind: the window has its keys again at once.
TEST_F(InstrumentScreenTest, PadsTakenDownWhileShownLeaveTheKeysToTheWindow)
{
    QWidget host;
    host.resize(900, 700);
    int recorded = 0;
    auto* record = new QAction(&host);
    record->setShortcut(QKeySequence(Qt::Key_R));
    QObject::connect(record, &QAction::triggered, [&] { ++recorded; });
    host.addAction(record);
    auto* beside = new QWidget(&host);
    beside->setFocusPolicy(Qt::StrongFocus);
    beside->setGeometry(300, 650, 30, 30);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QApplication::setActiveWindow(&host);
    auto* shown = new DLMIDIConfigurationViewController("drums", *model);
    shown->setInstrumentSource([this] { return instrument; });
    shown->view()->setParent(&host);
    shown->view()->show();
    beside->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(beside, Qt::Key_Z);
    ASSERT_EQ(take(), Midi({ "on 36/127", "off 36/0" })) << "the shown pads do not take their keys";
    delete shown;
    QTest::keyClick(beside, Qt::Key_R);
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(take(), Midi {});
}

TEST_F(InstrumentScreenTest, FloatingMovesThePadsToAToolWindow)
{
    auto& s = open();
    DLMIDIConfigurationViewController* floating = s.makeFloating();
    ASSERT_NE(floating, nullptr);
    QWidget* window = floating->view()->window();
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::Tool));
    EXPECT_EQ(floating->instrumentName(), "drums");
    EXPECT_EQ(floating->playingInstrument(), instrument);
    floating->dismiss();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // It opens centred over its owner, within the screen's available area: over an owner
    // low on the screen it keeps to the screen's bottom edge.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint middle = available.center();
    // The owner is as large as the pads (560 x 400).
    for (const QPoint ownerAt : { middle - QPoint(280, 200), QPoint(available.left() + 2, available.bottom() - 200) }) {
        const bool low = ownerAt.y() > middle.y();
        SCOPED_TRACE(low ? "low on the left" : "in the middle");
        s.view()->move(ownerAt);
        s.view()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(s.view()));
        floating = s.makeFloating();
        ASSERT_NE(floating, nullptr);
        const QRect placed = floating->view()->frameGeometry();
        EXPECT_EQ(floating->view()->size(), QSize(560, 400));
        EXPECT_TRUE(available.contains(placed));
        if (low) {
            EXPECT_EQ(placed.bottom(), available.bottom());
        } else {
            EXPECT_LE((placed.center() - s.view()->frameGeometry().center()).manhattanLength(), 2);
        }
        floating->dismiss();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        s.view()->hide();
    }
    floating = s.makeFloating();
    ASSERT_NE(floating, nullptr);
    window = floating->view();
    QPointer<QWidget> guard(window);
    QPointer<DLMIDIConfigurationViewController> alive(floating);
    // Escape closes it wherever its keyboard is, before the owner's Escape (which Qt keeps
    // working in a tool window) can act.
    int ownerEscapes = 0;
    auto* ownerEscape = new QAction(s.view());
    ownerEscape->setShortcut(Qt::Key_Escape);
    QObject::connect(ownerEscape, &QAction::triggered, [&] { ++ownerEscapes; });
    s.view()->addAction(ownerEscape);
    QApplication::setActiveWindow(window);
    auto* play = window->findChild<QWidget*>("playButton");
    ASSERT_NE(play, nullptr);
    play->setFocus(Qt::TabFocusReason);
    QTest::keyClick(play, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    EXPECT_TRUE(alive.isNull()) << "the screen goes with its window";
    EXPECT_EQ(ownerEscapes, 0);
}

// Tab and Shift+Tab visit every control of the pads, in the order they show, docked in a
// popover and floating in a window of their own; the disabled Stop is passed.
TEST_F(InstrumentScreenTest, TabVisitsEveryControlOfThePadsBothWays)
{
    QWidget host;
    host.resize(900, 700);
    auto* beside = new QToolButton(&host);
    beside->setFocusPolicy(Qt::StrongFocus);
    beside->setGeometry(300, 650, 30, 30);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QApplication::setActiveWindow(&host);
    auto* docked = new DLMIDIConfigurationViewController("drums", *model);
    docked->setInstrumentSource([this] { return instrument; });
    auto popover = VNPopoverController::create(docked);
    popover->presentPopoverFromRect({ 100, 100, 20, 20 }, &host, VNPopoverController::ArrowAny, false);
    ASSERT_EQ(QApplication::focusWidget(), docked->padsView()) << "the pads have the keyboard as they open";

    const auto walk = [](DLMIDIConfigurationViewController* screen, std::vector<const char*> names) {
        std::vector<QWidget*> controls;
        for (const char* name : names) {
            controls.push_back(screen->view()->findChild<QWidget*>(name));
            ASSERT_NE(controls.back(), nullptr) << name;
        }
        const size_t n = controls.size();
        for (Qt::Key key : { Qt::Key_Tab, Qt::Key_Backtab }) {
            SCOPED_TRACE(key == Qt::Key_Tab ? "Tab" : "Shift+Tab");
            controls.front()->setFocus(Qt::OtherFocusReason);
            for (size_t press = 1; press <= 2 * n + 1; ++press) {
                QTest::keyClick(QApplication::focusWidget(), key);
                const size_t at = key == Qt::Key_Tab ? press % n : (n - press % n) % n;
                QWidget* focused = QApplication::focusWidget();
                ASSERT_EQ(focused, controls[at])
                    << "press " << press << ": " << (focused ? focused->objectName().toStdString() : "none");
            }
        }
    };
    {
        SCOPED_TRACE("docked");
        walk(docked,
            { "playButton", "recordButton", "kitsButton", "floatButton", "closeButton", "padsView", "volumeButton" });
    }
    DLMIDIConfigurationViewController* floating = docked->makeFloating();
    ASSERT_NE(floating, nullptr);
    QApplication::setActiveWindow(floating->view());
    {
        SCOPED_TRACE("floating");
        walk(floating, { "playButton", "recordButton", "kitsButton", "closeButton", "padsView", "volumeButton" });
    }
    floating->dismiss();
    // The docked screen goes with its popover, released from the event loop.
    popover.reset();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
