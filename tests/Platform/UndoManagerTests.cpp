#include "UndoManager.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A value with an undoable setter, as model objects register their inverses.
struct Knob {
    UndoManager& undo;
    int value = 0;
    void set(int v)
    {
        const int old = value;
        undo.registerUndo(this, [this, old] { set(old); });
        value = v;
    }
};

class UndoManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop.resetForTesting();
        loop.useFakeClock();
    }
    void TearDown() override { loop.resetForTesting(); }

    // One user event: the work, then the end of its main-loop pass.
    template <class F> void event(F work)
    {
        loop.dispatchAsync(work);
        loop.drain();
    }

    MainRunLoop& loop = MainRunLoop::main();
    UndoManager undo { loop };
};

} // namespace

TEST_F(UndoManagerTest, RegistrationsOfOnePassFormOneGroup)
{
    Knob a { undo }, b { undo };
    event([&] {
        a.set(1);
        b.set(2);
    });
    event([&] { a.set(3); });
    ASSERT_TRUE(undo.canUndo());
    undo.undo();
    EXPECT_EQ(a.value, 1);
    undo.undo();
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(b.value, 0);
    EXPECT_FALSE(undo.canUndo());
}

TEST_F(UndoManagerTest, UndoRegistersTheRedoAndRedoRegistersTheUndo)
{
    Knob a { undo };
    event([&] { a.set(5); });
    event([&] { a.set(7); });
    EXPECT_FALSE(undo.canRedo());
    undo.undo();
    EXPECT_EQ(a.value, 5);
    ASSERT_TRUE(undo.canRedo());
    undo.undo();
    EXPECT_EQ(a.value, 0);
    undo.redo();
    EXPECT_EQ(a.value, 5);
    undo.redo();
    EXPECT_EQ(a.value, 7);
    EXPECT_FALSE(undo.canRedo());
    undo.undo();
    EXPECT_EQ(a.value, 5);
    // A new change clears what could be redone.
    event([&] { a.set(9); });
    EXPECT_FALSE(undo.canRedo());
    undo.undo();
    EXPECT_EQ(a.value, 5);
}

TEST_F(UndoManagerTest, UndoClosesTheOpenEventGroupFirst)
{
    Knob a { undo };
    a.set(4); // outside any pass: the group is still open
    EXPECT_TRUE(undo.canUndo());
    undo.undo();
    EXPECT_EQ(a.value, 0);
    EXPECT_TRUE(undo.canRedo());
}

TEST_F(UndoManagerTest, DisabledRegistrationNestsAndIsDropped)
{
    Knob a { undo };
    undo.disableUndoRegistration();
    undo.disableUndoRegistration();
    event([&] { a.set(1); });
    undo.enableUndoRegistration();
    EXPECT_FALSE(undo.isUndoRegistrationEnabled());
    event([&] { a.set(2); });
    EXPECT_FALSE(undo.canUndo());
    undo.enableUndoRegistration();
    EXPECT_TRUE(undo.isUndoRegistrationEnabled());
    event([&] { a.set(3); });
    undo.undo();
    EXPECT_EQ(a.value, 2);
    EXPECT_FALSE(undo.canUndo());
}

TEST_F(UndoManagerTest, SplitStyleInverseRegistersItselfWhileTheEditsAreSilent)
{
    // The track's split: register the inverse, then make the edits with registration off.
    std::string segments = "W";
    std::function<void()> split, unsplit;
    split = [&] {
        undo.registerUndo(&segments, unsplit);
        undo.disableUndoRegistration();
        segments = "LR";
        undo.enableUndoRegistration();
    };
    unsplit = [&] {
        undo.registerUndo(&segments, split);
        undo.disableUndoRegistration();
        segments = "W";
        undo.enableUndoRegistration();
    };
    event(split);
    undo.undo();
    EXPECT_EQ(segments, "W");
    undo.redo();
    EXPECT_EQ(segments, "LR");
    undo.undo();
    EXPECT_EQ(segments, "W");
}

TEST_F(UndoManagerTest, RemovingATargetsActionsLeavesTheOthers)
{
    Knob a { undo }, b { undo };
    event([&] {
        a.set(1);
        b.set(1);
    });
    event([&] { a.set(2); });
    event([&] { b.set(2); });
    undo.undo(); // b's last change moves to the redo stack
    undo.removeAllActionsWithTarget(&b);
    EXPECT_FALSE(undo.canRedo());
    ASSERT_TRUE(undo.canUndo());
    undo.undo();
    EXPECT_EQ(a.value, 1);
    undo.undo();
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(b.value, 1);
    EXPECT_FALSE(undo.canUndo());
}

TEST_F(UndoManagerTest, WeakTargetsThatAreGoneDoNothing)
{
    auto track = std::make_shared<int>(1);
    event([&] { undo.registerUndo<int>(track, [](int& v) { v = 0; }); });
    track.reset();
    undo.undo(); // nothing to call; must not crash
    EXPECT_FALSE(undo.canUndo());
}

TEST_F(UndoManagerTest, LevelsOfUndoKeepTheNewestGroups)
{
    Knob a { undo };
    EXPECT_EQ(undo.levelsOfUndo(), 0u);
    undo.setLevelsOfUndo(2);
    for (int v = 1; v <= 4; ++v)
        event([&, v] { a.set(v); });
    undo.undo();
    undo.undo();
    EXPECT_EQ(a.value, 2);
    EXPECT_FALSE(undo.canUndo());
}

// A session change disables registration, clears the history while it is off, then
// enables it once: the clear leaves the count alone, so the pair stays balanced.
TEST_F(UndoManagerTest, RemoveAllActionsClearsAndLeavesRegistrationAsItWas)
{
    Knob a { undo };
    event([&] { a.set(1); });
    undo.undo();
    undo.disableUndoRegistration();
    undo.removeAllActions();
    EXPECT_FALSE(undo.canUndo());
    EXPECT_FALSE(undo.canRedo());
    EXPECT_FALSE(undo.isUndoRegistrationEnabled());
    event([&] { a.set(2); });
    EXPECT_FALSE(undo.canUndo()) << "still off after the clear";

    testing::internal::CaptureStderr();
    undo.enableUndoRegistration();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(undo.isUndoRegistrationEnabled());
    event([&] { a.set(3); });
    EXPECT_TRUE(undo.canUndo());
}

TEST_F(UndoManagerTest, ExplicitGroupsNestIntoOneStep)
{
    Knob a { undo };
    undo.setGroupsByEvent(false);
    a.set(1); // outside a group with event grouping off: dropped
    EXPECT_FALSE(undo.canUndo());
    undo.beginUndoGrouping();
    a.set(2);
    undo.beginUndoGrouping();
    a.set(3);
    undo.endUndoGrouping();
    EXPECT_EQ(undo.groupingLevel(), 1);
    undo.endUndoGrouping();
    undo.undo();
    EXPECT_EQ(a.value, 1);
}

// An action that owns the last reference to an object whose destructor removes its own
// actions (as a track does) may be dropped by every way the manager drops actions.
TEST_F(UndoManagerTest, DroppingAnActionWhoseObjectRemovesItsOwnActionsIsSafe)
{
    struct SelfRemoving {
        UndoManager& undo;
        ~SelfRemoving() { undo.removeAllActionsWithTarget(this); }
    };
    auto registerOwner = [&](const void* target) {
        auto owned = std::make_shared<SelfRemoving>(SelfRemoving { undo });
        undo.registerUndo(owned.get(), [] {});
        undo.registerUndo(target, [owned] {});
    };
    int other = 0;
    struct Drop {
        const char* how;
        std::function<void()> run;
    };
    const Drop drops[] = {
        { "removeAllActions", [&] { undo.removeAllActions(); } },
        { "removeAllActionsWithTarget", [&] { undo.removeAllActionsWithTarget(&other); } },
        { "a new registration clearing the redo stack",
            [&] {
                undo.undo();
                event([&] { undo.registerUndo(&other, [] {}); });
            } },
        { "levels of undo",
            [&] {
                undo.setLevelsOfUndo(1);
                event([&] { undo.registerUndo(this, [] {}); });
            } },
    };
    for (const Drop& drop : drops) {
        SCOPED_TRACE(drop.how);
        undo.removeAllActions();
        undo.setLevelsOfUndo(0);
        event([&] { registerOwner(&other); });
        drop.run();
        EXPECT_TRUE(true); // ASan reports a use after free here if the manager was mid-change
    }
}

// What a menu shows: the step's name on both stacks, and a call whenever canUndo,
// canRedo or a name changed, never halfway through an undo.
TEST_F(UndoManagerTest, NamedStepsAndObserversFollowTheStacks)
{
    Knob a { undo };
    // A setter that names its step, as an edit command does; its undo runs it again.
    std::function<void(int)> turn = [&](int v) {
        undo.registerUndo(&a, [&turn, old = a.value] { turn(old); });
        undo.setActionName("Turn to " + std::to_string(v));
        a.value = v;
    };
    std::vector<std::string> heard;
    const int id = undo.addChangeObserver([&] {
        heard.push_back(std::to_string(undo.canUndo()) + std::to_string(undo.canRedo()) + undo.undoActionName() + "|"
            + undo.redoActionName());
    });
    event([&] { turn(1); });
    event([&] { a.set(2); }); // unnamed
    undo.undo();
    undo.undo();
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(undo.redoActionName(), "Turn to 1") << "the undo's own naming does not rename the step";
    undo.redo();
    EXPECT_EQ(a.value, 1);
    EXPECT_EQ(heard,
        (std::vector<std::string> { "10|", "10Turn to 1|", "10|", "11Turn to 1|", "01|Turn to 1", "11Turn to 1|" }));

    undo.removeChangeObserver(id);
    undo.removeAllActions();
    EXPECT_EQ(heard.size(), 6u);
}

// Naming the step being registered names nothing else: with registration off or no group
// open, the newest step is another edit's and keeps its name.
TEST_F(UndoManagerTest, NamingTheOpenStepLeavesOtherStepsAlone)
{
    Knob a { undo };
    event([&] {
        a.set(1);
        undo.setActionName("Turn");
    });
    undo.nameOpenStep("Stray"); // no group open
    event([&] {
        undo.disableUndoRegistration();
        a.set(2);
        undo.nameOpenStep("Silent");
        undo.enableUndoRegistration();
    });
    EXPECT_EQ(undo.undoActionName(), "Turn");
    event([&] {
        a.set(3);
        undo.nameOpenStep("Record");
    });
    EXPECT_EQ(undo.undoActionName(), "Record");
}
