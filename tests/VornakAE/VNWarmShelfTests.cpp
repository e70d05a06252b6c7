#include "VNWarmShelf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using Warm = std::unique_ptr<int>;
using Shelf = VNWarmShelf<int, Warm>;
using Slot = std::atomic<int*>;

// A warm-up that waits until it is let through, counting what it made. Declared before
// the shelf, which stops it on going.
struct HeldWarmUp {
    std::atomic<bool> open { false };
    std::atomic<int> made { 0 };

    Shelf::Make make()
    {
        return [this](const int& format, const std::atomic<bool>& stop) -> Warm {
            while (!open.load() && !stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (stop.load())
                return nullptr;
            ++made;
            return std::make_unique<int>(format);
        };
    }
};

template <class Done> bool eventually(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

// A unit is lent one while the warm-up is still held: lending returns at once and the
// warm one lands in the slot when it is done.
TEST(VNWarmShelf, ALendDoesNotWaitForTheWarmUp)
{
    HeldWarmUp warmUp;
    Shelf shelf(warmUp.make(), 2);
    Slot slot { nullptr };
    auto lending = std::async(std::launch::async, [&] { shelf.lend(7, &slot); });
    const bool returned = lending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool emptyMeanwhile = slot.load() == nullptr;
    warmUp.open = true;
    lending.wait();
    ASSERT_TRUE(returned) << "lend waited for the warm-up";
    EXPECT_TRUE(emptyMeanwhile);
    ASSERT_TRUE(eventually([&] { return slot.load() != nullptr; })) << "nothing arrived";
    EXPECT_EQ(*slot.load(), 7);
    shelf.put(7, Warm(slot.exchange(nullptr)));
    Warm again = shelf.take(7);
    ASSERT_TRUE(again);
    EXPECT_EQ(warmUp.made.load(), 1) << "what was lent and given back is taken again";
    shelf.put(7, std::move(again));
}

// What a unit gives back goes to a unit waiting for that format at once; a slot withdrawn
// (its unit going) gets nothing, the warm-up it waited for is shelved, and the units
// counted as holding one are none once all is back.
TEST(VNWarmShelf, AGivenBackOneGoesToAWaitingSlotAndAWithdrawnSlotGetsNothing)
{
    HeldWarmUp warmUp;
    Shelf shelf(warmUp.make(), 2);
    warmUp.open = true;
    Warm taken = shelf.take(1);
    ASSERT_TRUE(taken);
    warmUp.open = false;

    Slot waiting { nullptr };
    shelf.lend(1, &waiting); // starts a warm-up, held
    int* const givenBack = taken.get();
    shelf.put(1, std::move(taken));
    EXPECT_EQ(waiting.load(), givenBack);

    auto going = std::make_unique<Slot>(nullptr);
    shelf.lend(1, going.get()); // waits for the warm-up under way
    shelf.withdraw(going.get());
    going.reset(); // a store into it now would write freed memory
    warmUp.open = true;
    Warm shelved = shelf.take(1); // waits for the warm-up to finish
    ASSERT_TRUE(shelved);
    EXPECT_EQ(warmUp.made.load(), 2) << "the warm-up the withdrawn slot waited for is shelved";

    shelf.put(1, Warm(waiting.exchange(nullptr)));
    shelf.put(1, std::move(shelved));
    shelf.prepareAhead(2); // only when no unit holds one
    EXPECT_TRUE(eventually([&] { return warmUp.made.load() == 3; })) << "a unit is still counted as holding one";
    shelf.clear();
}
