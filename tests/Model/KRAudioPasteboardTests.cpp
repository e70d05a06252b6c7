/*
 * Tests the shared audio pasteboard and the local track-segment clipboard. The pasteboard stores
 * copies of segments moved relative to the first one, hands out a fresh copy on each read, and
 * refuses a paste whose bit depth or sample rate differs from the track's. The clipboard keeps the
 * very segment objects and announces each change. Both are process-wide singletons, so each test
 * resets or clears what it stored.
 */
#include "KRAudioPasteboard.h"
#include "KRMusicSegment.h"
#include "KRTrackSegmentLocalClipboard.h"
#include "NotificationCenter.h"
#include "SegmentFixtures.h"

#include <gtest/gtest.h>

using namespace SegmentFixtures;

namespace {

// A music segment covering duration seconds from location.
std::shared_ptr<KRTrackSegment> musicAt(double location, double duration)
{
    auto segment = std::make_shared<KRMusicSegment>();
    segment->setRange({ location, duration });
    return segment;
}

std::vector<double> locations(const std::vector<std::shared_ptr<KRTrackSegment>>& segments)
{
    std::vector<double> result;
    for (const auto& segment : segments)
        result.push_back(segment->range().location);
    return result;
}

} // namespace

TEST(KRAudioPasteboard, StoresCopiesRelativeToTheFirstElement)
{
    KRAudioPasteboard& pasteboard = KRAudioPasteboard::sharedPasteboard();
    const StreamDescription stereo16 = sessionFormat(16, 2, 44100);
    auto a = musicAt(5.0, 1.0), b = musicAt(7.5, 2.0);
    // Stored relative to the first element: 5.0 and 7.5 become 0.0 and 2.5.
    pasteboard.setSoundSegments({ a, b }, &stereo16);
    EXPECT_FALSE(pasteboard.empty());
    EXPECT_EQ(locations(pasteboard.soundSegments()), (std::vector<double> { 0.0, 2.5 }));
    EXPECT_EQ(a->range().location, 5.0) << "the originals stay put";
    // The first element anchors the offsets, not the earliest one: b first gives 0.0 and 5.0 − 7.5
    // = −2.5.
    pasteboard.setSoundSegments({ b, a }, &stereo16);
    EXPECT_EQ(locations(pasteboard.soundSegments()), (std::vector<double> { 0.0, -2.5 }));

    // Empty input or no format keeps the content and the format.
    const StreamDescription mono8 = sessionFormat(8, 1, 22050);
    pasteboard.setSoundSegments({}, &mono8);
    pasteboard.setSoundSegments({ a }, nullptr);
    EXPECT_EQ(pasteboard.soundSegments().size(), 2u);
    EXPECT_EQ(*pasteboard.format(), stereo16);

    // Every read is a fresh copy.
    auto first = pasteboard.soundSegments();
    first[0]->setRange({ 100, 1 });
    EXPECT_EQ(pasteboard.soundSegments()[0]->range().location, 0.0);
    // Two reads give different objects.
    EXPECT_NE(pasteboard.soundSegments()[0], pasteboard.soundSegments()[0]);

    pasteboard.reset();
    EXPECT_TRUE(pasteboard.empty());
    // reset empties the content but keeps the format.
    EXPECT_EQ(*pasteboard.format(), stereo16);
}

TEST(KRAudioPasteboard, PasteAcrossFormatsIsRefused)
{
    KRAudioPasteboard& pasteboard = KRAudioPasteboard::sharedPasteboard();
    const StreamDescription stereo16 = sessionFormat(16, 2, 44100);
    pasteboard.setSoundSegments({ musicAt(0, 1) }, &stereo16);
    EXPECT_TRUE(pasteboard.formatMatchesTrackFormat(sessionFormat(16, 1, 44100))) << "channel layout may differ";
    EXPECT_TRUE(pasteboard.formatMatchesTrackFormat(stereo16));
    // The sample rate differs; the next two lines differ only in bit depth.
    EXPECT_FALSE(pasteboard.formatMatchesTrackFormat(sessionFormat(16, 2, 48000)));
    EXPECT_FALSE(pasteboard.formatMatchesTrackFormat(sessionFormat(24, 2, 44100)));
    EXPECT_FALSE(pasteboard.formatMatchesTrackFormat(sessionFormat(32, 2, 44100)));
    pasteboard.reset();
}

TEST(KRTrackSegmentLocalClipboard, KeepsObjectsAndAnnouncesChanges)
{
    KRTrackSegmentLocalClipboard& clipboard = KRTrackSegmentLocalClipboard::sharedClipboard();
    int changes = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        kKRTrackSegmentLocalClipboardContentDidChange, &clipboard, [&](const Notification&) { ++changes; });
    auto segment = musicAt(1, 1);
    EXPECT_TRUE(clipboard.writeSegments({ segment }));
    EXPECT_EQ(clipboard.segments().front(), segment) << "objects, not copies";
    clipboard.clearContents();
    EXPECT_TRUE(clipboard.segments().empty());
    // One notice for the write and one for the clear.
    EXPECT_EQ(changes, 2);
    // Removed before changes, which the lambda holds by reference, goes out of scope.
    NotificationCenter::defaultCenter().removeObserver(token);
}
