/*
 * Checks the MPRIS player adaptor the way a D-Bus client would see it, by reading its properties
 * and invoking its methods through Qt's meta-object system instead of over a real bus.
 * KRMediaPlayer2 is built from a list of callbacks, and the tests supply only the ones they need:
 * an event sink, "is playing", "is paused", the current item and the position. Changing the test's
 * own state between calls shows that every property is read fresh from these callbacks.
 */
#include "AppTestSupport.h"
#include "KRAudioSegment.h"
#include "KRMediaPlayer2.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QMetaClassInfo>

#include <gtest/gtest.h>

namespace {

using Event = KRMainViewController::RemoteEvent;

// The player's adaptor of the MPRIS interface, read and called as the bus would.
QObject* playerInterface(KRMediaPlayer2& player)
{
    // Picks the adaptor by its "D-Bus Interface" class info, because the player may own several
    // adaptors, one per interface.
    for (auto* adaptor : player.findChildren<QDBusAbstractAdaptor*>()) {
        const QMetaObject* meta = adaptor->metaObject();
        const int info = meta->indexOfClassInfo("D-Bus Interface");
        if (info >= 0 && QByteArray(meta->classInfo(info).value()) == "org.mpris.MediaPlayer2.Player")
            return adaptor;
    }
    return nullptr;
}

// Transport state that the callbacks read, plus the remote events they record in order.
struct Transport {
    bool playing = false;
    bool paused = false;
    std::vector<Event> events;
};

} // namespace

// PlayPause pauses while playing and plays otherwise; the status tells a pause from a stop.
TEST(MediaPlayer, PlayPauseAndTheStatusFollowTheTransport)
{
    AppTest::ensureApplication();
    Transport t;
    KRMediaPlayer2 player({ [&](Event e) { t.events.push_back(e); }, [&] { return t.playing; }, {}, {},
        [&] { return t.paused; }, {}, {} });
    QObject* mpris = playerInterface(player);
    ASSERT_NE(mpris, nullptr);
    EXPECT_EQ(mpris->property("PlaybackStatus").toString(), "Stopped");
    // The first PlayPause runs while nothing is playing, so it must send Play. The test then sets
    // `playing` itself, because the recorded event changes nothing by itself.
    QMetaObject::invokeMethod(mpris, "PlayPause");
    t.playing = true;
    EXPECT_EQ(mpris->property("PlaybackStatus").toString(), "Playing");
    QMetaObject::invokeMethod(mpris, "PlayPause");
    t.playing = false;
    t.paused = true;
    // Paused is reported only because `paused` is now true while `playing` is false; otherwise the
    // status would read Stopped.
    EXPECT_EQ(mpris->property("PlaybackStatus").toString(), "Paused");
    QMetaObject::invokeMethod(mpris, "Stop");
    EXPECT_EQ(t.events, (std::vector<Event> { Event::Play, Event::Pause, Event::Stop }));
}

// The current session is the item: its title ("Untitled" without one), its length to the
// end of its last segment and the position, in microseconds; no session, no track.
TEST(MediaPlayer, TheSessionIsTheItemWithTitleLengthAndPosition)
{
    AppTest::ensureApplication();
    auto session = std::make_shared<KRSoundSession>();
    session->setUuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100);
    auto segment = std::make_shared<KRAudioSegment>();
    // The length is expected to be 1.5 + 2.25 = 3.75 s, so the range is read as a start and a
    // length, ending the session at 3.75 s (3750000 µs).
    segment->setRange({ 1.5, 2.25 });
    track->addSegment(segment);
    session->addTrack(track);
    std::shared_ptr<KRSoundSession> current = session;
    KRMediaPlayer2 player({ {}, [] { return false; }, {}, {}, [] { return false; },
        [&] { return KRMediaPlayer2::itemForSession(current.get()); }, [] { return 3.25; } });
    QObject* mpris = playerInterface(player);
    ASSERT_NE(mpris, nullptr);

    QVariantMap metadata = mpris->property("Metadata").toMap();
    EXPECT_EQ(metadata["xesam:title"].toString(), "Untitled");
    EXPECT_EQ(metadata["mpris:length"].toLongLong(), 3750000);
    // The track id is the session's uuid with hyphens turned into underscores and an "S" in front,
    // since D-Bus object path elements allow only letters, digits and underscores and this element
    // then begins with a letter.
    EXPECT_EQ(metadata["mpris:trackid"].value<QDBusObjectPath>().path(),
        "/org/tessaro2/Session/S3F2504E0_4F89_11D3_9A0C_0305E82C3301");
    // The position callback returns 3.25 s, which is reported as 3250000 µs.
    EXPECT_EQ(mpris->property("Position").toLongLong(), 3250000);

    session->setTitle("Demo");
    EXPECT_EQ(mpris->property("Metadata").toMap()["xesam:title"].toString(), "Demo");

    // With no session, the metadata is reduced to the mandatory trackid, which points at the MPRIS
    // NoTrack path.
    current.reset();
    metadata = mpris->property("Metadata").toMap();
    EXPECT_EQ(metadata.size(), 1);
    EXPECT_EQ(metadata["mpris:trackid"].value<QDBusObjectPath>().path(), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
}
