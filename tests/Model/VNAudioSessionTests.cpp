/*
 * Tests VNAudioSession against three process-wide objects: the standard defaults, the shared I/O
 * unit and the shared AudioSession. Creating a session sets the unit's AGC and voice-processing
 * switches and the session's two overrides to fixed values, and reads two behaviour flags from the
 * defaults. Because these objects outlive each test, a test that changes them sets them back
 * before it ends.
 */
#include "AudioSession.h"
#include "UserDefaults.h"
#include "VNAudioSession.h"
#include "VNInputOutputAudioUnit.h"

#include <gtest/gtest.h>

TEST(VNAudioSession, CreationSetsTheSwitchesAndReadsTheBehaviourFlagsFromDefaults)
{
    // The defaults, the unit and the shared session are set to the opposite of what creation
    // should produce, so each check below shows the constructor changed or read them.
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setBool("autoStartRecording", true);
    defaults.setBool("audioTailOnExport", false);
    VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();
    hal.setAGCEnabled(true);
    hal.setBypassesVoiceProcessing(false);
    AudioSession::shared().setProperty(kAudioSessionProperty_OverrideCategoryMixWithOthers, 0);
    AudioSession::shared().setProperty(kAudioSessionProperty_OverrideCategoryDefaultToSpeaker, 0);

    VNAudioSession session;
    // AGC was switched on and bypass off at 121–122, and both overrides were 0, yet the new
    // session reports the reverse: creation wrote all four.
    EXPECT_FALSE(session.AGCEnabled());
    EXPECT_TRUE(session.bypassesVoiceProcessing());
    EXPECT_TRUE(session.allowsMixWithOthers());
    EXPECT_TRUE(session.defaultToSpeaker());
    EXPECT_TRUE(session.autoStartRecording());
    EXPECT_FALSE(session.audioTailOnExport());
    EXPECT_FALSE(session.isActive());

    // The setters change memory only: the preferences screen writes the defaults.
    session.setAutoStartRecording(false);
    session.setAudioTailOnExport(true);
    EXPECT_TRUE(defaults.boolForKey("autoStartRecording"));
    EXPECT_FALSE(defaults.boolForKey("audioTailOnExport"));
    // A fresh session still reads true, so the setter at 136 changed only this object and not the
    // stored default.
    EXPECT_TRUE(VNAudioSession().autoStartRecording());

    // Absent keys read NO.
    defaults.removeObject("autoStartRecording");
    EXPECT_FALSE(VNAudioSession().autoStartRecording());
}

TEST(VNAudioSession, OverridesAreKeptAndAnsweredBack)
{
    VNAudioSession session;
    session.setDucksOthers(true);
    session.setAllowsBluetooth(true);
    session.setAllowsMixWithOthers(false);
    session.setDefaultToSpeaker(false);
    EXPECT_TRUE(session.ducksOthers());
    EXPECT_TRUE(session.allowsBluetooth());
    EXPECT_FALSE(session.allowsMixWithOthers());
    EXPECT_FALSE(session.defaultToSpeaker());
    session.setDucksOthers(false);
    session.setAllowsBluetooth(false);
    EXPECT_FALSE(session.ducksOthers());
    EXPECT_FALSE(session.allowsBluetooth());
}

// AGC set while inactive reaches the I/O unit again when the session activates,
// whatever happened to the unit's switch meanwhile.
TEST(VNAudioSession, ActivationReappliesTheStoredAGCFlag)
{
    VNAudioSession session;
    VNInputOutputAudioUnit& hal = *VNInputOutputAudioUnit::sharedInstance();
    session.setAGCEnabled(true);
    EXPECT_TRUE(hal.AGCEnabled());
    hal.setAGCEnabled(false);
    EXPECT_FALSE(session.AGCEnabled()) << "the getter reads the unit";
    // Activation pushes the flag stored at 170 back to the unit, so the unit reads true again
    // although it was switched off at 172.
    ASSERT_TRUE(session.setActive(true, nullptr));
    EXPECT_TRUE(session.isActive());
    EXPECT_TRUE(hal.AGCEnabled());
    // Deactivating and turning AGC off leave the shared unit and session as the other tests expect
    // to find them.
    ASSERT_TRUE(session.setActive(false, nullptr));
    EXPECT_FALSE(session.isActive());
    session.setAGCEnabled(false);
}

TEST(VNAudioSession, AnUnknownCategoryIsRefusedWithoutWritingTheError)
{
    VNAudioSession session;
    // Filled with sentinel values so the test can see whether the refused call wrote anything.
    Error error { "untouched", 7, "untouched" };
    EXPECT_TRUE(session.setCategory(kAudioSessionCategoryPlayAndRecord, &error));
    EXPECT_FALSE(session.setCategory("NoSuchCategory", &error));
    EXPECT_EQ(error.domain, "untouched");
    // The refused category leaves in place the one the first call set on the shared session.
    EXPECT_EQ(AudioSession::shared().category(), kAudioSessionCategoryPlayAndRecord);
}
