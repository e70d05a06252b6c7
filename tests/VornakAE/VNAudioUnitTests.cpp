/*
 * Checks the base audio unit's chain handling: attaching and detaching one provider, the order in
 * which initialize, start, stop and uninitialize travel between a sink and its providers, the
 * logging of repeated calls, silent rendering when there is no delegate, copying of the output
 * format, and message delivery along client links. Recorder writes each life-cycle call to a
 * shared journal and can consume one message type. FanOut forwards a message to several clients,
 * using the walk's visited marks, so that diamond-shaped graphs can test once-per-walk delivery.
 */
#include "EngineTestSupport.h"
#include "VNDelegatingAudioUnit.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace EngineTest;

namespace {

// Records the order in which life-cycle calls reach the units of a chain.
class Recorder : public VNAudioUnit {
public:
    // The journal is not owned here and must outlive the recorder.
    Recorder(std::vector<std::string>* journal, std::string name)
        : m_journal(journal)
        , m_name(std::move(name))
    {
    }
    // When failInitialize is set, this returns false without calling the base, so the unit never
    // becomes initialised. Otherwise the entry is logged after the base call, so the journal shows
    // providers before this unit.
    bool initialize() override
    {
        if (failInitialize) {
            m_journal->push_back(m_name + ".initialize failed");
            return false;
        }
        const bool ok = VNAudioUnit::initialize();
        m_journal->push_back(m_name + ".initialize");
        return ok;
    }
    void uninitialize() override
    {
        // Records whether the unit is still initialised before the base clears it: set on the
        // first call, clear on a repeat.
        m_journal->push_back(m_name + ".uninitialize:" + (initialized() ? "set" : "clear"));
        VNAudioUnit::uninitialize();
    }
    bool start() override
    {
        m_journal->push_back(m_name + ".start");
        return VNAudioUnit::start();
    }
    void stop() override
    {
        m_journal->push_back(m_name + ".stop");
        VNAudioUnit::stop();
    }
    // Only the message equal to handles is consumed here. It is counted, its lastUnit is recorded,
    // onMessage runs, and consumeStatus is returned without passing the message on. Any other
    // message goes to the base.
    VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit) override
    {
        if (message == handles) {
            ++received;
            lastUnitSeen = lastUnit;
            if (onMessage)
                onMessage();
            return consumeStatus;
        }
        return VNAudioUnit::processMessage(message, argument, sender, lastUnit);
    }
    bool failInitialize = false;
    uint32_t handles = 0;
    int received = 0;
    VNAudioUnit* lastUnitSeen = nullptr;
    VNStatus consumeStatus = 0;
    std::function<void()> onMessage;

private:
    std::vector<std::string>* m_journal;
    std::string m_name;
};

// A minimal fan-out: forwards every message to a list of clients, once per walk each.
class FanOut : public VNAudioUnit {
public:
    // A walk must already exist for this sender and message. markVisited lets each client through
    // once per walk. The first non-zero status returns at once, so the remaining clients are
    // skipped. This unit passes itself on as lastUnit.
    VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit*) override
    {
        MessageWalk* walk = currentWalk(sender, message);
        VN_ASSERT(walk);
        for (auto* target : clients)
            if (markVisited(walk, target))
                if (VNStatus status = target->processMessage(message, argument, sender, this))
                    return status;
        return 0;
    }
    std::vector<VNAudioUnit*> clients;
};

struct Chain {
    // The journal is declared first, so it is built before the recorders that point to it and
    // destroyed after them.
    std::vector<std::string> journal;
    std::shared_ptr<Recorder> source = std::make_shared<Recorder>(&journal, "source");
    std::shared_ptr<Recorder> middle = std::make_shared<Recorder>(&journal, "middle");
    std::shared_ptr<Recorder> sink = std::make_shared<Recorder>(&journal, "sink");
    Chain()
    {
        EXPECT_TRUE(middle->attach(source));
        EXPECT_TRUE(sink->attach(middle));
    }
};

TEST(VNAudioUnit, AttachKeepsOneProviderAndDetachClearsBothLinks)
{
    auto sink = std::make_shared<VNAudioUnit>();
    auto first = std::make_shared<VNAudioUnit>();
    auto second = std::make_shared<VNAudioUnit>();
    EXPECT_TRUE(sink->attach(first));
    // A second provider is refused and is left without a client.
    EXPECT_FALSE(sink->attach(second));
    EXPECT_EQ(sink->provider(), first);
    EXPECT_EQ(second->client(), nullptr);
    EXPECT_TRUE(sink->attach(first)); // the current provider again
    EXPECT_EQ(first->client(), sink.get());

    sink->detach(second.get()); // not the provider: nothing changes
    EXPECT_EQ(sink->provider(), first);
    sink->detach(first.get());
    EXPECT_EQ(sink->provider(), nullptr);
    EXPECT_EQ(first->client(), nullptr);

    // The chain is held from its sink: releasing the sink releases the provider's link.
    EXPECT_TRUE(sink->attach(second));
    // Once second's own handle is dropped, the sink's link is what keeps it alive. Releasing the
    // sink then frees it.
    std::weak_ptr<VNAudioUnit> weakSecond = second;
    second.reset();
    EXPECT_FALSE(weakSecond.expired());
    sink.reset();
    EXPECT_TRUE(weakSecond.expired());
}

// Initialize reaches the source first, while start, stop and uninitialize begin at the sink. Each
// "set" shows that a unit is still initialised when its own uninitialize runs.
TEST(VNAudioUnit, LifeCycleReachesTheProviderFirstAndUninitializeTheUnitFirst)
{
    Chain chain;
    EXPECT_TRUE(chain.sink->initialize());
    EXPECT_TRUE(chain.sink->start());
    chain.sink->stop();
    chain.sink->uninitialize();
    const std::vector<std::string> expected {
        "source.initialize",
        "middle.initialize",
        "sink.initialize",
        "sink.start",
        "middle.start",
        "source.start",
        "sink.stop",
        "middle.stop",
        "source.stop",
        "sink.uninitialize:set",
        "middle.uninitialize:set",
        "source.uninitialize:set",
    };
    EXPECT_EQ(chain.journal, expected);
    EXPECT_FALSE(chain.source->initialized());
    EXPECT_FALSE(chain.source->running());
}

// Neither middle nor sink is left initialised. The stderr log must name the failing unit by its
// description, and must also contain a Recorder address.
TEST(VNAudioUnit, AFailingSourceLeavesTheWholeChainUninitialised)
{
    Chain chain;
    chain.source->failInitialize = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(chain.sink->initialize());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(chain.sink->initialized());
    EXPECT_FALSE(chain.middle->initialized());
    EXPECT_FALSE(chain.source->initialized());
    EXPECT_NE(log.find(chain.source->description() + " initialization failed"), std::string::npos) << log;
    EXPECT_NE(log.find("Recorder: 0x"), std::string::npos) << log;
}

// A repeated initialize or start returns true and logs, but does not go past the sink. A repeated
// stop or uninitialize runs only on the sink, which is why the last entry reads clear.
TEST(VNAudioUnit, RepeatedLifeCycleCallsLogAndLeaveTheProviderAlone)
{
    Chain chain;
    ASSERT_TRUE(chain.sink->initialize());
    ASSERT_TRUE(chain.sink->start());
    chain.journal.clear();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(chain.sink->initialize());
    EXPECT_TRUE(chain.sink->start());
    chain.sink->stop();
    chain.sink->stop();
    chain.sink->uninitialize();
    chain.sink->uninitialize();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string sink = chain.sink->description();
    for (const char* text : { " is already initialized", " is already started", " is already stopped",
             " was not initialized on uninitialize" })
        EXPECT_NE(log.find(sink + text), std::string::npos) << text;
    // The second start did not reach the provider; the second stop neither.
    const std::vector<std::string> expected {
        "sink.initialize",
        "sink.start",
        "sink.stop",
        "middle.stop",
        "source.stop",
        "sink.stop",
        "sink.uninitialize:set",
        "middle.uninitialize:set",
        "source.uninitialize:set",
        "sink.uninitialize:clear",
    };
    EXPECT_EQ(chain.journal, expected);
}

// Without a delegate, both unit types return 0 and set the silence flag. With a delegate, its
// status (-7) and its frame count pass through, and the silence flag stays clear.
TEST(VNAudioUnit, BaseAndDelegatingUnitsRenderSilenceWithoutADelegate)
{
    VNAudioUnit base;
    VNDelegatingAudioUnit delegating;
    AudioBufferList list;
    AudioTimeStamp stamp;
    for (VNAudioUnit* unit : { &base, static_cast<VNAudioUnit*>(&delegating) }) {
        uint32_t flags = 0;
        EXPECT_EQ(unit->render(&list, 64, &stamp, &flags), 0);
        EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    }

    struct Delegate : VNDelegatingAudioUnitDelegate {
        VNStatus audioUnit(VNDelegatingAudioUnit* unit, AudioBufferList*, uint64_t frames, const AudioTimeStamp*,
            uint32_t*) noexcept override
        {
            seen = unit;
            seenFrames = frames;
            return -7;
        }
        VNDelegatingAudioUnit* seen = nullptr;
        uint64_t seenFrames = 0;
    } delegate;
    delegating.setDelegate(&delegate);
    uint32_t flags = 0;
    EXPECT_EQ(delegating.render(&list, 33, &stamp, &flags), -7);
    EXPECT_EQ(delegate.seen, &delegating);
    EXPECT_EQ(delegate.seenFrames, 33u);
    EXPECT_FALSE(flags & kAudioUnitRenderAction_OutputIsSilence);
}

// The format is copied, so changing the local after the call does not change the unit. Passing
// nullptr resets it to a default StreamDescription.
TEST(VNAudioUnit, SetOutputStreamFormatCopiesOrClears)
{
    VNAudioUnit unit;
    auto format = floatFormat(44100, 2);
    unit.setOutputStreamFormat(&format);
    format.sampleRate = 1;
    EXPECT_EQ(unit.outputStreamFormat()->sampleRate, 44100);
    unit.setOutputStreamFormat(nullptr);
    EXPECT_EQ(*unit.outputStreamFormat(), StreamDescription {});
}

// sender -> fan -> {left, right} -> join: the join gets the message once, on the first path.
struct Diamond {
    std::vector<std::string> journal;
    std::shared_ptr<Recorder> sender = std::make_shared<Recorder>(&journal, "sender");
    std::shared_ptr<FanOut> fan = std::make_shared<FanOut>();
    std::shared_ptr<VNAudioUnit> left = std::make_shared<VNAudioUnit>();
    std::shared_ptr<VNAudioUnit> right = std::make_shared<VNAudioUnit>();
    std::shared_ptr<Recorder> join = std::make_shared<Recorder>(&journal, "join");
    Diamond()
    {
        // setClient links forward only and attaches nothing. The fan keeps its own list of
        // clients.
        sender->setClient(fan.get());
        fan->clients = { left.get(), right.get() };
        left->setClient(join.get());
        right->setClient(join.get());
        join->handles = KRAudioUnitMessageGain;
    }
};

// Two walks run inside the realtime guard, which must record no violations. join receives once per
// walk, reached first through left because the fan lists left first.
TEST(VNAudioUnit, MessagesReachEachUnitOncePerWalkWithoutAllocating)
{
    Diamond d;
    ASSERT_TRUE(d.join->initialize()); // sizes the visited sets for every unit alive
    float gain = 0.5f;
    VNStatus status;
    {
        RealtimeGuard guard;
        status = d.sender->messageClients(KRAudioUnitMessageGain, &gain);
        status |= d.sender->messageClients(KRAudioUnitMessageGain, &gain);
        EXPECT_EQ(guard.violations(), 0u);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(d.join->received, 2); // once per walk
    EXPECT_EQ(d.join->lastUnitSeen, d.left.get());

    // No client: status 0; an unhandled message runs off the end of the chain with 0.
    VNAudioUnit lonely;
    EXPECT_EQ(lonely.messageClients(KRAudioUnitMessageMIDI, nullptr), 0);
    EXPECT_EQ(d.sender->messageClients(KRAudioUnitMessageReinitialize, nullptr), 0);
    EXPECT_EQ(VNAudioUnit::droppedMessageDeliveries(), 0u);
}

// first consumes the message, so behindFirst is never reached, while the fan still delivers to
// second. When first returns -5, the fan stops there: second's count stays at 1 and the sender
// gets -5.
TEST(VNAudioUnit, AConsumingHandlerStopsItsBranchAndANonZeroStatusSkipsTheRest)
{
    std::vector<std::string> journal;
    auto sender = std::make_shared<VNAudioUnit>();
    auto fan = std::make_shared<FanOut>();
    auto first = std::make_shared<Recorder>(&journal, "first");
    auto second = std::make_shared<Recorder>(&journal, "second");
    auto behindFirst = std::make_shared<Recorder>(&journal, "behind");
    sender->setClient(fan.get());
    fan->clients = { first.get(), second.get() };
    first->setClient(behindFirst.get());
    for (auto* r : { first.get(), second.get(), behindFirst.get() })
        r->handles = KRAudioUnitMessageMIDI;

    uint8_t note[3] = { 0x90, 60, 100 };
    EXPECT_EQ(sender->messageClients(KRAudioUnitMessageMIDI, note), 0);
    EXPECT_EQ(first->received, 1);
    EXPECT_EQ(behindFirst->received, 0); // consumed by first
    EXPECT_EQ(second->received, 1);

    first->consumeStatus = -5;
    EXPECT_EQ(sender->messageClients(KRAudioUnitMessageMIDI, note), -5);
    EXPECT_EQ(second->received, 1);
}

// A handler may start a new walk from the same sender if the message differs. reinit gets the
// reinitialize message once, and never the MIDI message, because handler consumes that.
TEST(VNAudioUnit, AHandlerMaySendAnotherMessageFromTheSameSender)
{
    std::vector<std::string> journal;
    auto sender = std::make_shared<VNAudioUnit>();
    auto handler = std::make_shared<Recorder>(&journal, "handler");
    auto reinit = std::make_shared<Recorder>(&journal, "reinit");
    sender->setClient(handler.get());
    handler->setClient(reinit.get());
    handler->handles = KRAudioUnitMessageMIDI;
    reinit->handles = KRAudioUnitMessageReinitialize;
    handler->onMessage = [&] { sender->messageClients(KRAudioUnitMessageReinitialize, nullptr); };
    EXPECT_EQ(sender->messageClients(KRAudioUnitMessageMIDI, nullptr), 0);
    EXPECT_EQ(reinit->received, 1);
}

// Nesting the same sender and message fails the assertion on currentWalk. The threadsafe
// death-test style runs the check in a fresh process.
TEST(VNAudioUnitDeathTest, NestingTheSameSenderAndMessageStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<std::string> journal;
    auto sender = std::make_shared<VNAudioUnit>();
    auto handler = std::make_shared<Recorder>(&journal, "handler");
    sender->setClient(handler.get());
    handler->handles = KRAudioUnitMessageMIDI;
    handler->onMessage = [&] { sender->messageClients(KRAudioUnitMessageMIDI, nullptr); };
    EXPECT_DEATH(sender->messageClients(KRAudioUnitMessageMIDI, nullptr), "Assertion failed: .*currentWalk");

    // A delivery outside any walk is a programming error too.
    EXPECT_DEATH(handler->VNAudioUnit::processMessage(KRAudioUnitMessageGain, nullptr, sender.get(), sender.get()),
        "Assertion failed");
}

} // namespace
