#include "util/allocator.hpp"
#include "util/counting_new.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Factory of ints numbered in order of creation.
util::Allocator<int>::Factory numbered() {
    auto counter = std::make_shared<int>(0);
    return [counter] { return std::make_unique<int>((*counter)++); };
}

TEST(Allocator, GrowsByTheStepWhenNothingIsFree) {
    util::Allocator<int> pool(numbered(), "one", 1);
    EXPECT_EQ(pool.size(), 1u);
    std::shared_ptr<int> a = pool.next();
    std::shared_ptr<int> b = pool.next();
    EXPECT_EQ(*a, 0);
    EXPECT_EQ(*b, 1);  // the first new object
    EXPECT_EQ(pool.size(), 6u);
    EXPECT_EQ(pool.heldCount(), 2u);
}

TEST(Allocator, HandsOutRoundRobin) {
    // Initial count 3: positions 1, 2, 0 even when every handle is dropped at once.
    util::Allocator<int> three(numbered(), "three", 3);
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) order.push_back(*three.next());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0, 1}));

    // After all handles are released, the scan starts after the last one handed out.
    util::Allocator<int> pool(numbered(), "rotation");
    std::vector<std::shared_ptr<int>> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool.next());
    EXPECT_EQ(*held[0], 1);
    EXPECT_EQ(*held[2], 3);
    held.clear();
    EXPECT_EQ(pool.heldCount(), 0u);
    EXPECT_EQ(*pool.next(), 4);
    EXPECT_EQ(*pool.next(), 0);
    EXPECT_EQ(pool.size(), 5u);
}

TEST(Allocator, ObjectsComeBackAsTheirLastUserLeftThem) {
    util::Allocator<std::vector<int>> pool("kept", util::AllocatorReport::PRINT);
    for (int i = 0; i < 5; ++i) pool.next()->assign(3, i);
    // Five objects, each written once; the sixth call meets the first again.
    EXPECT_EQ(*pool.next(), (std::vector<int>{0, 0, 0}));
}

TEST(Allocator, ForEachFreeVisitsOnlyWhatNobodyHolds) {
    util::Allocator<std::vector<int>> pool("visited", util::AllocatorReport::PRINT);
    std::vector<std::shared_ptr<std::vector<int>>> held;
    for (int i = 0; i < 5; ++i) {
        std::shared_ptr<std::vector<int>> item = pool.next();
        item->assign(2, i);
        if (i % 2 == 0) held.push_back(item);
    }
    int visited = 0;
    pool.forEachFree([&](std::vector<int> &free) {
        ++visited;
        free.clear();
    });
    EXPECT_EQ(visited, 2);
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(*held[i], (std::vector<int>(2, int(2 * i)))) << i;
    // The visited ones come back as the visit left them.
    held.push_back(pool.next());
    EXPECT_TRUE(held.back()->empty());
}

TEST(Allocator, HeldObjectsOutliveThePool) {
    std::shared_ptr<std::vector<int>> kept;
    {
        util::Allocator<std::vector<int>> pool("short-lived");
        kept = pool.next();
        kept->assign(100, 7);
    }
    EXPECT_EQ(kept.use_count(), 1);
    EXPECT_EQ(kept->back(), 7);
}

TEST(Allocator, CapacityIsFatalBeyondItsLimit) {
    const auto holdAll = [](util::Allocator<int> &pool, int count) {
        std::vector<std::shared_ptr<int>> held;
        for (int i = 0; i < count; ++i) held.push_back(pool.next());
        return held;
    };
    {
        util::Allocator<int> pool("frames");
        EXPECT_EQ(holdAll(pool, 100).size(), 100u);  // exactly at capacity is fine
        EXPECT_EQ(pool.size(), 100u);
    }
    EXPECT_DEATH(
        {
            util::Allocator<int> pool("frames");
            holdAll(pool, 101);
        },
        "^Lumorix ERROR: Allocator `frames` reached max capacity: 100.\n$");
    EXPECT_DEATH(
        {
            util::Allocator<int> pool("API output store", util::AllocatorReport::SILENT);
            holdAll(pool, 101);
        },
        "^$");
    // Growth step and capacity of the owner's choice: sizes 1, 4, 7, then fatal.
    {
        util::Allocator<int> pool(numbered(), "small", 1, 3, 7);
        EXPECT_EQ(holdAll(pool, 7).size(), 7u);
    }
    EXPECT_DEATH(
        {
            util::Allocator<int> pool(numbered(), "small", 1, 3, 7);
            holdAll(pool, 8);
        },
        "^Lumorix ERROR: Allocator `small` reached max capacity: 7.\n$");
    // Capacity 0 means unlimited.
    util::Allocator<int> unlimited(numbered(), "unlimited", 0, 5, 0);
    EXPECT_EQ(holdAll(unlimited, 150).size(), 150u);
    // Objects made afresh: their blocks count the same way.
    const auto makeAll = [](util::Allocator<int> &pool, int count) {
        std::vector<std::shared_ptr<int>> held;
        for (int i = 0; i < count; ++i) held.push_back(pool.make(i));
        return held;
    };
    {
        util::Allocator<int> pool("made");
        EXPECT_EQ(makeAll(pool, 100).size(), 100u);
        EXPECT_EQ(pool.blockCount(), 100u);
    }
    EXPECT_DEATH(
        {
            util::Allocator<int> pool("made");
            makeAll(pool, 101);
        },
        "^Lumorix ERROR: Allocator `made` reached max capacity: 100.\n$");
    util::Allocator<int> unlimitedBlocks("unlimited blocks", util::AllocatorReport::PRINT, 0);
    EXPECT_EQ(makeAll(unlimitedBlocks, 150).size(), 150u);
}

// An object that cannot be default-constructed and counts its destructions.
struct Made {
    Made(int value, std::shared_ptr<int> destroyed) : value(value), destroyed(std::move(destroyed)) {}
    ~Made() { ++*destroyed; }
    int value;
    std::shared_ptr<int> destroyed;
    alignas(32) double wide[4] = {};
};

TEST(Allocator, MadeObjectsAreFreshAndTheirBlocksAreReused) {
    const auto destroyed = std::make_shared<int>(0);
    util::Allocator<Made> pool("made afresh", util::AllocatorReport::PRINT, 0);
    std::shared_ptr<Made> a = pool.make(1, destroyed);
    const Made *first = a.get();
    EXPECT_EQ(a->value, 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->wide) % 32, 0u);
    std::shared_ptr<Made> b = pool.make(2, destroyed);
    EXPECT_EQ(pool.blockCount(), 2u);
    // Destroyed with its last user, not when the pool hands its memory out again.
    std::weak_ptr<Made> watch = a;
    a.reset();
    EXPECT_EQ(*destroyed, 1);
    EXPECT_TRUE(watch.expired());
    // The block (object and control block in one) comes back with the last weak pointer.
    std::shared_ptr<Made> c = pool.make(3, destroyed);
    EXPECT_NE(c.get(), first);
    EXPECT_EQ(pool.blockCount(), 3u);
    c.reset();
    watch.reset();
    c = pool.make(3, destroyed);
    EXPECT_EQ(c.get(), first);
    EXPECT_EQ(c->value, 3);
    EXPECT_EQ(pool.blockCount(), 3u);
    EXPECT_EQ(pool.size(), 0u);
    // Held objects outlive the pool; their memory goes when they do.
    std::shared_ptr<Made> kept;
    {
        util::Allocator<Made> shortLived("short-lived made");
        kept = shortLived.make(4, destroyed);
        shortLived.make(5, destroyed);
    }
    EXPECT_EQ(*destroyed, 3);
    EXPECT_EQ(kept->value, 4);
    kept.reset();
    EXPECT_EQ(*destroyed, 4);
}

TEST(Allocator, BadFactoriesAreFatal) {
    EXPECT_DEATH(util::Allocator<int>(util::Allocator<int>::Factory(), "empty"), "^Lumorix ERROR: x:55\n$");
    EXPECT_DEATH(util::Allocator<int>(util::Allocator<int>::Factory(), "empty", 0, 5, 100,
                                      util::AllocatorReport::SILENT),
                 "^$");
    // A null product is reported where it is made, not as a full pool later.
    EXPECT_DEATH(
        {
            util::Allocator<int> pool([] { return std::unique_ptr<int>(); }, "nulls");
            pool.next();
        },
        "^Lumorix ERROR: Allocator `nulls`: the factory returned no object.\n$");
    EXPECT_DEATH(util::Allocator<int>(numbered(), "still", 0, 0, 100),
                 "^Lumorix ERROR: Allocator `still`: the growth step must be at least 1.\n$");
}

TEST(Allocator, SteadyStateDoesNotAllocate) {
    util::Allocator<std::vector<double>> pool([] { return std::make_unique<std::vector<double>>(64, 0.0); },
                                              "steady", 0);
    std::vector<std::shared_ptr<std::vector<double>>> held(3);
    held.reserve(3);
    // Warm up: the pool reaches its working size.
    for (int i = 0; i < 10; ++i) held[std::size_t(i) % 3] = pool.next();
    const std::size_t before = util_test::allocationsOnThisThread();
    for (int i = 0; i < 100000; ++i) {
        held[std::size_t(i) % 3] = pool.next();
        (*held[std::size_t(i) % 3])[0] = i;
    }
    EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);
    EXPECT_EQ(pool.size(), 5u);
    // The counter does count: growing the pool allocates.
    std::vector<std::shared_ptr<std::vector<double>>> more;
    for (int i = 0; i < 3; ++i) more.push_back(pool.next());
    EXPECT_GT(util_test::allocationsOnThisThread() - before, 5u);

    // Objects made afresh: once enough blocks exist, none either.
    util::Allocator<std::array<double, 8>> made("steady made");
    std::vector<std::shared_ptr<std::array<double, 8>>> madeHeld(3);
    for (int i = 0; i < 10; ++i) madeHeld[std::size_t(i) % 3] = made.make();
    const std::size_t beforeMade = util_test::allocationsOnThisThread();
    for (int i = 0; i < 100000; ++i) madeHeld[std::size_t(i) % 3] = made.make(std::array<double, 8>{double(i)});
    EXPECT_EQ(util_test::allocationsOnThisThread() - beforeMade, 0u);
    EXPECT_EQ(made.blockCount(), 4u);  // three held and the one made before a held one goes
}

// A payload whose two fields must always agree; a holder that saw the previous
// holder's writes only partly would find them disagreeing (and ThreadSanitizer
// would report the unordered access).
struct Payload {
    std::uint64_t value = 0;
    std::uint64_t check = ~std::uint64_t(0);
};

// Single-producer single-consumer ring of handles. The consumer publishes the
// freed slot before it writes into the object and drops its handle, so the only
// order from that write back to the pool's owner is the handle's use count.
struct HandleRing {
    static constexpr std::size_t size = 8;
    std::shared_ptr<Payload> slots[size];
    std::atomic<std::size_t> head{0}, tail{0};
};

// The owner takes a million objects (`take(i)` returns object i, its fields
// agreeing) and hands most to four users through rings; the users rewrite and
// drop them. Returns how many objects came out inconsistent.
template <class Take>
int passToUsers(Take take) {
    HandleRing rings[4];
    std::atomic<bool> finished{false};
    std::atomic<int> released{0};
    std::vector<std::thread> users;
    for (HandleRing &ring : rings) {
        users.emplace_back([&ring, &finished, &released] {
            for (;;) {
                const std::size_t tail = ring.tail.load(std::memory_order_relaxed);
                if (tail == ring.head.load(std::memory_order_acquire)) {
                    if (finished.load(std::memory_order_acquire) &&
                        tail == ring.head.load(std::memory_order_acquire))
                        return;
                    std::this_thread::yield();
                    continue;
                }
                std::shared_ptr<Payload> handle = std::move(ring.slots[tail % HandleRing::size]);
                ring.tail.store(tail + 1, std::memory_order_release);
                handle->value = handle->value * 3 + 1;
                handle->check = ~handle->value;
                handle.reset();
                released.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    int inconsistent = 0, keptByOwner = 0;
    constexpr int calls = 1000000;
    for (int i = 0; i < calls; ++i) {
        std::shared_ptr<Payload> handle = take(i);
        if (handle->check != ~handle->value) ++inconsistent;
        HandleRing &ring = rings[i % 4];
        const std::size_t head = ring.head.load(std::memory_order_relaxed);
        if (head - ring.tail.load(std::memory_order_acquire) < HandleRing::size) {
            ring.slots[head % HandleRing::size] = std::move(handle);
            ring.head.store(head + 1, std::memory_order_release);
        } else {
            ++keptByOwner;  // ring full: the owner drops this one itself
        }
    }
    finished = true;
    for (std::thread &t : users) t.join();
    EXPECT_EQ(released + keptByOwner, calls);
    return inconsistent;
}

TEST(Allocator, UsersReleaseOnOtherThreadsWhileTheOwnerTakes) {
    util::Allocator<Payload> pool("concurrent");
    int inconsistent = passToUsers([&pool](int i) {
        std::shared_ptr<Payload> handle = pool.next();
        // What the previous holder left must agree with itself.
        const bool agreed = handle->check == ~handle->value;
        handle->value = std::uint64_t(i);
        handle->check = agreed ? ~handle->value : handle->value;
        return handle;
    });
    EXPECT_EQ(inconsistent, 0);
    // At most 4 x 8 handles in the rings, one in each user's hand and one in the owner's.
    EXPECT_LE(pool.size(), 40u);
    EXPECT_EQ(pool.heldCount(), 0u);

    // Objects made afresh: destroyed on the users' threads, their blocks reused by the owner.
    util::Allocator<Payload> made("concurrent made");
    inconsistent = passToUsers([&made](int i) { return made.make(Payload{std::uint64_t(i), ~std::uint64_t(i)}); });
    EXPECT_EQ(inconsistent, 0);
    EXPECT_LE(made.blockCount(), 40u);
}

}  // namespace
