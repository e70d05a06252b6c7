// The bus and track strips: what they show of the model, what their controls ask of it,
// the arming rules and the rename.

#include "MixerFixture.h"

#include "KRBusViewController.h"
#include "KRControlAccess.h"
#include "KRTrackViewController.h"

#include "AudioSession.h"
#include "VNButton.h"
#include "VNControl.h"
#include "VNRotatingButton.h"
#include "VNSlidingButton.h"
#include "VNVolumeLevelIndicator.h"

#include "HeadphoneDetector.h"

#include <QAccessible>
#include <QLabel>
#include <QTest>

namespace {

class StripTest : public MixerFixture {
protected:
    void TearDown() override
    {
        HeadphoneDetector::setOverride({});
        AudioSession::shared().setPreferredIOBufferDuration(0.03, nullptr);
        MixerFixture::TearDown();
    }
    std::unique_ptr<KRTrackViewController> stripOf(const std::shared_ptr<KRSoundTrack>& track)
    {
        auto strip = std::make_unique<KRTrackViewController>(*model, track);
        strip->view();
        return strip;
    }
};

} // namespace

TEST_F(StripTest, ABusShowsItsLevelPansOutputAndName)
{
    auto bus = model->addBus("Drums");
    drain();
    model->setLeftPan(-1, bus);
    model->setRightPan(1, bus);
    KRBusViewController strip(*model, bus);
    strip.view();
    EXPECT_FLOAT_EQ(strip.volumeButton()->value(), 0.0f) << "full volume puts the thumb at the top";
    EXPECT_EQ(strip.volumeLabel()->text(), "0dB");
    EXPECT_EQ(strip.leftPanLabel()->text(), "-100");
    EXPECT_EQ(strip.rightPanLabel()->text(), "+100");
    EXPECT_EQ(strip.outputBusLabel()->text(), "Main Output");
    EXPECT_EQ(strip.inputBusLabel()->text(), "Drums");
    EXPECT_EQ(strip.titleLabel()->text(), "Drums");
    EXPECT_FALSE(strip.inputButton()->isEnabled()) << "a bus has no input to choose";

    model->setVolume(0, bus);
    model->setTrackOutput(bus, std::nullopt);
    drain();
    EXPECT_FLOAT_EQ(strip.volumeButton()->value(), 1.0f);
    EXPECT_EQ(strip.volumeLabel()->text(), QString::fromUtf8("-∞dB"));
    EXPECT_EQ(strip.outputBusLabel()->text(), "no output");
    model->setTrackOutput(bus, std::string("bus7-8"));
    drain();
    EXPECT_EQ(strip.outputBusLabel()->text(), "Bus 4") << "a bus the session lacks is named by its channels";
}

// The controls act through the model and redraw from its notification; keys, the wheel
// and a double-click are the desktop's ways to move them.
TEST_F(StripTest, ControlsActThroughTheModel)
{
    auto track = addTrack();
    auto strip = stripOf(track);
    KRValueControl* fader = KRValueControl::of(strip->volumeButton());
    ASSERT_NE(fader, nullptr);
    QTest::keyClick(strip->volumeButton(), Qt::Key_PageDown);
    EXPECT_NEAR(track->volume(), 0.9f, 1e-5);
    QWheelEvent wheel(
        QPointF(5, 5), QPointF(5, 5), {}, QPoint(0, -240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(strip->volumeButton(), &wheel);
    EXPECT_NEAR(track->volume(), 0.88f, 1e-5);
    drain();
    EXPECT_EQ(strip->volumeLabel()->text(), "-1dB");
    QTest::mouseDClick(
        strip->volumeButton(), Qt::LeftButton, {}, strip->volumeButton()->thumbRect().center().toPoint());
    EXPECT_FLOAT_EQ(track->volume(), 1.0f) << "a double-click goes back to 0 dB";

    QTest::keyClick(strip->leftPanKnob(), Qt::Key_Left);
    EXPECT_NEAR(track->leftPan(), -0.02f, 1e-5);
    QTest::mouseDClick(strip->leftPanKnob(), Qt::LeftButton);
    EXPECT_FLOAT_EQ(track->leftPan(), 0.0f);
    QTest::keyClick(strip->rightPanKnob(), Qt::Key_End);
    EXPECT_FLOAT_EQ(track->rightPan(), 1.0f);

    // A fader moved a thousand times keeps its last value.
    for (int i = 0; i < 1000; ++i)
        fader->setValue((i % 97) / 97.0);
    drain();
    EXPECT_NEAR(track->volume(), (999 % 97) / 97.0, 1e-5);
    EXPECT_NEAR(1.0 - strip->volumeButton()->value(), (999 % 97) / 97.0, 1e-5);

    // Mute on a soloed track clears the solo; both buttons follow.
    QTest::keyClick(strip->soloButton(), Qt::Key_Space);
    drain();
    EXPECT_TRUE(strip->soloButton()->isSelected());
    QTest::keyClick(strip->muteButton(), Qt::Key_Space);
    drain();
    EXPECT_TRUE(track->muted());
    EXPECT_FALSE(track->solo());
    EXPECT_TRUE(strip->muteButton()->isSelected());
    EXPECT_FALSE(strip->soloButton()->isSelected());

    // Screen readers find the controls by name, with their roles and values.
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(strip->volumeButton());
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->role(), QAccessible::Slider);
    ASSERT_NE(access->valueInterface(), nullptr);
    EXPECT_NEAR(access->valueInterface()->currentValue().toDouble(), track->volume(), 1e-5);
    access->valueInterface()->setCurrentValue(0.25);
    EXPECT_FLOAT_EQ(track->volume(), 0.25f);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(strip->leftPanKnob())->role(), QAccessible::Dial);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(strip->muteButton())->role(), QAccessible::Button);
}

// Every control, meter and value of a strip has a name of its own, after the strip: the two
// meters are told apart, and a value beside a knob or under the fader says what it is the
// value of (the value itself is its description).
TEST_F(StripTest, EveryPartOfAStripIsNamedOnItsOwn)
{
    auto strip = stripOf(addTrack());
    const QString title = "TRACK 1"; // as the mixer names its strips
    strip->setStripTitle(title);
    QList<QWidget*> parts;
    for (VNControl* control : strip->view()->findChildren<VNControl*>())
        parts << control;
    for (VNVolumeLevelIndicator* meter : strip->view()->findChildren<VNVolumeLevelIndicator*>())
        parts << meter;
    parts << strip->leftPanLabel() << strip->rightPanLabel() << strip->volumeLabel();
    QStringList names;
    for (QWidget* part : parts) {
        const QString name = QAccessible::queryAccessibleInterface(part)->text(QAccessible::Name);
        SCOPED_TRACE(part->objectName().toStdString() + " \"" + name.toStdString() + "\"");
        EXPECT_TRUE(name.endsWith(title));
        EXPECT_FALSE(names.contains(name)) << "named as another part is";
        names << name;
    }
    for (QLabel* value : { strip->leftPanLabel(), strip->rightPanLabel(), strip->volumeLabel() })
        EXPECT_EQ(QAccessible::queryAccessibleInterface(value)->text(QAccessible::Description), value->text());
}

// Arming over the buffer length and the headphones: a mono track without input takes
// the microphone; a long buffer mutes an armed track (and unmutes it disarmed); speakers
// (the sound server's answer) mute an armed microphone track; when the server cannot
// tell, that rule is left out.
TEST_F(StripTest, ArmingRules)
{
    const struct {
        double buffer;
        int headphones; // -1 the server cannot tell, 0 speakers, 1 headphones
        bool muted;
    } rows[] = { { 0.03, -1, false }, { 0.128, -1, true }, { 0.03, 0, true }, { 0.03, 1, false } };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.buffer << " " << row.headphones);
        AudioSession::shared().setPreferredIOBufferDuration(row.buffer, nullptr);
        HeadphoneDetector::setOverride([h = row.headphones]() -> std::optional<bool> {
            if (h < 0)
                return std::nullopt;
            return h == 1;
        });
        auto track = addTrack();
        model->setTrackInput(track, std::nullopt);
        model->setTrackRecordable(track, false);
        model->setTrackMute(track, false);
        auto strip = stripOf(track);
        strip->rec();
        drain();
        EXPECT_EQ(track->input(), std::optional<std::string>("mic"));
        EXPECT_TRUE(track->recordable());
        EXPECT_TRUE(strip->recButton()->isSelected());
        EXPECT_EQ(strip->inputBusLabel()->text(), "Microphone");
        EXPECT_EQ(track->muted(), row.muted);
        strip->rec();
        drain();
        EXPECT_FALSE(track->recordable());
        EXPECT_FALSE(strip->recButton()->isSelected());
        if (row.buffer > 0.06) {
            EXPECT_FALSE(track->muted()) << "disarmed at a long buffer: unmuted";
        }
        model->deleteTrack(track);
        drain();
    }
}

TEST_F(StripTest, AMusicTrackShowsItsInstrumentAndTheNewTrackStripNoInput)
{
    auto music = addTrack(KRTrackTypeMusic);
    KRUnitInfo instrument;
    instrument.values = { { "Name", Value("drumlet-1") }, { "Title", Value("Drumlet") } };
    ASSERT_TRUE(model->addEffect(instrument, "drumlet-1"));
    model->setTrackInput(music, std::string("drumlet-1"));
    auto strip = stripOf(music);
    EXPECT_EQ(strip->inputBusLabel()->text(), "Drumlet");
    EXPECT_TRUE(strip->musicSign()->isEnabled());
    EXPECT_FALSE(strip->audioSign()->isEnabled());
    EXPECT_FALSE(strip->inputButton()->isEnabled()) << "no instrument or input screen is registered";
    EXPECT_FALSE(strip->inputButton()->toolTip().isEmpty());

    // With the input selection registered, the input button opens it for this track.
    std::shared_ptr<KRSoundBus> opened;
    KRScreenRegistry::shared().setPresenter(
        KRScreenName::InputSelection, [&](const KRScreenContext& context) { opened = context.bus; });
    auto audio = addTrack();
    auto audioStrip = stripOf(audio);
    ASSERT_TRUE(audioStrip->inputButton()->isEnabled());
    QTest::keyClick(audioStrip->inputButton(), Qt::Key_Return);
    EXPECT_EQ(opened, audio);

    KRTrackViewController newTrack(*model, nullptr);
    newTrack.view();
    EXPECT_EQ(newTrack.inputBusLabel()->text(), "no input");
    EXPECT_EQ(newTrack.outputBusLabel()->text(), "no output");
    EXPECT_EQ(newTrack.volumeLabel()->text(), QString::fromUtf8("-∞dB"));
    EXPECT_FLOAT_EQ(newTrack.currentValueForVolumeLevelIndicator(nullptr), 0.0f);
    // Its controls have no track to act on: none offers itself, and each says why.
    const QList<VNControl*> controls = newTrack.view()->findChildren<VNControl*>();
    EXPECT_GE(controls.size(), 9);
    for (VNControl* control : controls) {
        SCOPED_TRACE(control->accessibleName().toStdString());
        EXPECT_FALSE(control->isEnabled());
        EXPECT_TRUE(control->toolTip().contains("NEW TRACK")) << control->toolTip().toStdString();
    }
}

// Stopping (here: a start that fails, which ends stopped) drops both meters at once.
TEST_F(StripTest, MetersFallWhenPlaybackStops)
{
    auto track = addTrack();
    auto strip = stripOf(track);
    strip->leftVolumeIndicator()->setValue(0.7);
    strip->rightVolumeIndicator()->setValue(0.7);
    model->play();
    ASSERT_FALSE(model->playing());
    EXPECT_EQ(strip->leftVolumeIndicator()->value(), 0.0);
    EXPECT_EQ(strip->rightVolumeIndicator()->value(), 0.0);
}

// Renaming stores the name on the track and tells every screen, with the strip as the
// sender; an empty name is a name too. Outside editing the colour bar does nothing.
TEST_F(StripTest, RenameStoresTheNameAndAnnouncesIt)
{
    auto track = addTrack(KRTrackTypeMono, "Voice");
    auto strip = stripOf(track);
    strip->setStripTitle("TRACK 1");
    strip->colorViewTapped();
    EXPECT_TRUE(alerts.empty()) << "not in editing";
    const void* sender = nullptr;
    auto token = model->notificationCenter().addObserver(
        KRModelCurrentSessionDidChangeNotification, nullptr, [&](const Notification& note) { sender = note.object; });
    strip->showAlert();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.back()->title(), "TRACK 1");
    EXPECT_EQ(alerts.back()->textFieldAtIndex(0)->text(), "Voice");
    answerAlert(0, "Ignored");
    EXPECT_EQ(track->titleTrack(), "Voice");
    EXPECT_EQ(sender, nullptr);
    strip->showAlert();
    answerAlert(1, "");
    EXPECT_EQ(track->titleTrack(), "");
    EXPECT_EQ(sender, strip.get());
    EXPECT_EQ(strip->stripTitle(), "TRACK 1");
    model->notificationCenter().removeObserver(token);
}
