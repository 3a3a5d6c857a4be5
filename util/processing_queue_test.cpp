#include "util/processing_queue.hpp"

#include "util/bitmap.hpp"
#include "util/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using util_test::currentThreadName;
using util_test::Gate;

// Busy work long enough that a producer without a bound would get far ahead.
void spin() {
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
}

TEST(BoundedProcessingQueue, BoundZeroRunsEachJobInsideEnqueue) {
    const std::string before = currentThreadName();
    util::BoundedProcessingQueue queue(0, "neverNamed");
    const std::thread::id caller = std::this_thread::get_id();
    int runs = 0;
    for (bool wait : {false, true}) {
        queue.enqueue([&] {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            ++runs;
        }, wait);
        EXPECT_EQ(runs, wait ? 2 : 1);
    }
    EXPECT_EQ(currentThreadName(), before);
    EXPECT_THROW(queue.enqueue([] { throw std::runtime_error("caller sees it"); }), std::runtime_error);
}

TEST(BoundedProcessingQueue, WorkerThreadCarriesTheName) {
    util::BoundedProcessingQueue queue(2, "replayQueueWithALongName");
    std::string seen;
    std::thread::id worker;
    queue.enqueue([&] {
        seen = currentThreadName();
        worker = std::this_thread::get_id();
    }, true);
    EXPECT_EQ(seen, std::string("replayQueueWithALongName").substr(0, 15));
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(BoundedProcessingQueue, NeverMoreThanMaxPendingUnfinished) {
    // After the k-th user job (0-based) is accepted, at most maxPending jobs,
    // the naming job included, are unfinished: at least k + 1 - maxPending user
    // jobs have returned. With maxPending 1, each enqueue waits for the previous job.
    for (std::size_t maxPending : {1u, 2u, 4u}) {
        SCOPED_TRACE(maxPending);
        util::BoundedProcessingQueue queue(maxPending, "bounded");
        std::atomic<int> finished{0};
        for (int k = 0; k < 300; ++k) {
            queue.enqueue([&] {
                spin();
                ++finished;
            });
            ASSERT_GE(finished.load(), k + 1 - int(maxPending));
        }
        queue.enqueue([] {}, true);
        EXPECT_EQ(finished, 300);
    }
}

TEST(BoundedProcessingQueue, BoundFourBlocksTheFifthSubmission) {
    util::BoundedProcessingQueue queue(4, "boundFour");
    Gate gates[5];
    std::atomic<bool> done[5] = {};
    auto job = [&](int i) {
        return [&, i] {
            gates[i].wait();
            done[i] = true;
        };
    };
    // Slots 1, 2, 3 are free; the 4th call takes slot 0 of the naming job, which
    // returns at once. None of these waits for a user job.
    for (int i = 0; i < 4; ++i) queue.enqueue(job(i));

    std::atomic<bool> fifthReturned{false};
    bool firstDoneWhenFifthReturned = false;
    std::thread producer([&] {
        queue.enqueue(job(4));  // slot 1: waits for the first user job
        firstDoneWhenFifthReturned = done[0];
        fifthReturned = true;
    });
    EXPECT_FALSE(fifthReturned);
    gates[0].open();
    producer.join();
    EXPECT_TRUE(firstDoneWhenFifthReturned);
    for (int i = 1; i < 5; ++i) gates[i].open();
    queue.enqueue([] {}, true);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(done[i]);
}

TEST(BoundedProcessingQueue, WaitingEnqueueReturnsAfterTheJob) {
    for (std::size_t maxPending : {0u, 3u}) {
        util::BoundedProcessingQueue queue(maxPending, "waiting");
        for (int i = 0; i < 20; ++i) {
            std::atomic<bool> ran{false};
            queue.enqueue([&] {
                spin();
                ran = true;
            }, true);
            ASSERT_TRUE(ran);
        }
    }
}

TEST(BoundedProcessingQueue, SeveralProducersKeepTheirOwnOrder) {
    util::BoundedProcessingQueue queue(3, "producers");
    std::vector<int> last(4, -1);  // touched only by the worker
    std::atomic<int> outOfOrder{0}, total{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) {
                queue.enqueue([&, p, i] {
                    if (last[p] != i - 1) ++outOfOrder;
                    last[p] = i;
                    ++total;
                });
            }
        });
    }
    for (std::thread &t : producers) t.join();
    queue.enqueue([] {}, true);
    EXPECT_EQ(total, 2000);
    EXPECT_EQ(outOfOrder, 0);
}

TEST(BoundedProcessingQueue, DestructionDropsQueuedJobs) {
    auto queue = std::make_unique<util::BoundedProcessingQueue>(4, "dropping");
    Gate release, destroying;
    std::atomic<bool> running{false}, firstDone{false}, laterRan{false};
    queue->enqueue([&] {
        running = true;
        release.wait();
        firstDone = true;
    });
    auto queuedCapture = std::make_shared<int>(1);
    std::weak_ptr<int> watch = queuedCapture;
    queue->enqueue([&laterRan, queuedCapture] { laterRan = true; });
    queue->enqueue([&] { laterRan = true; });
    queuedCapture.reset();
    while (!running) std::this_thread::yield();
    std::thread destroyer([&] {
        destroying.open();
        queue.reset();
    });
    destroying.wait();
    // The destruction drops the queued jobs, releasing their captures, before it
    // waits for the running one: from then on no queued job can start.
    while (!watch.expired()) std::this_thread::yield();
    release.open();
    destroyer.join();
    EXPECT_TRUE(firstDone);
    EXPECT_FALSE(laterRan);
}

TEST(BoundedProcessingQueue, JobEnqueueingIntoItsOwnQueue) {
    // Room in the slot: allowed.
    {
        util::BoundedProcessingQueue queue(4, "selfRoom");
        std::atomic<bool> innerRan{false};
        queue.enqueue([&] { queue.enqueue([&] { innerRan = true; }); }, true);
        queue.enqueue([] {}, true);
        EXPECT_TRUE(innerRan);
    }
    // A full slot or a wait would have the worker wait for itself.
    EXPECT_DEATH(
        {
            util::BoundedProcessingQueue queue(1, "selfFull");
            queue.enqueue([&] { queue.enqueue([] {}); }, true);
        },
        "^Lumorix ERROR: a job of queue `selfFull` enqueued into its own full queue\n");
    EXPECT_DEATH(
        {
            util::BoundedProcessingQueue queue(4, "selfWait");
            queue.enqueue([&] { queue.enqueue([] {}, true); }, true);
        },
        "^Lumorix ERROR: a job of queue `selfWait` waits for a job of its own queue\n");
}

// Read-ahead over a synthetic video: frame i is a 4x4 16-bit image filled with i.
struct SyntheticVideo {
    int nextFrame = 0;  // touched only by the producing thread
    int frameCount;
    explicit SyntheticVideo(int frames) : frameCount(frames) {}
    bool produce(util::Bitmap &bitmap) {
        if (nextFrame >= frameCount) return false;
        bitmap.getMat().create(4, 4, CV_16UC1);
        bitmap.getMat().setTo(cv::Scalar(nextFrame++));
        return true;
    }
};

int frameOf(const util::Bitmap &bitmap) {
    if (bitmap.empty()) return -1;
    return bitmap.getMat().at<uint16_t>(0, 0);
}

TEST(BoundedInputQueue, ReadAheadDeliversTenThousandFramesInOrder) {
    constexpr int frames = 10000;
    for (std::size_t maxPending : {4u, 0u}) {
        for (bool keepPrevious : {false, true}) {
            SCOPED_TRACE(testing::Message() << "maxPending " << maxPending << " keepPrevious " << keepPrevious);
            SyntheticVideo video(frames);
            util::BoundedInputQueue<util::Bitmap> queue(
                maxPending, "videoInput", [] { return util::Bitmap::createEmpty(); },
                [&](util::Bitmap &b) { return video.produce(b); }, [](util::Bitmap &b) { b.clear(); });
            const std::size_t depth = std::max<std::size_t>(1, maxPending);
            std::shared_ptr<util::Bitmap> previous;
            std::size_t mostHeld = 0;
            for (int i = 0; i < frames; ++i) {
                if (!keepPrevious) previous.reset();
                std::shared_ptr<util::Bitmap> frame = queue.next();
                ASSERT_EQ(frameOf(*frame), i);
                mostHeld = std::max(mostHeld, queue.objectPool().heldCount());
                previous = std::move(frame);
            }
            // The ring plus the frame handed out, plus the kept one.
            EXPECT_LE(mostHeld, depth + 1 + (keepPrevious ? 1 : 0));
            EXPECT_EQ(queue.objectPool().size(), depth + 5);
        }
    }
}

TEST(BoundedInputQueue, InlineQueueFillsOneAhead) {
    int produced = 0;
    util::BoundedInputQueue<int> queue(
        0, "inline", [] { return std::make_unique<int>(-1); },
        [&](int &value) {
            value = produced++;
            return true;
        },
        [](int &) {});
    std::shared_ptr<int> first = queue.next();
    EXPECT_EQ(*first, 0);
    EXPECT_EQ(produced, 2);
    EXPECT_EQ(*queue.next(), 1);
    EXPECT_EQ(produced, 3);
}

TEST(BoundedInputQueue, FailedObjectsAreHandedOutInTurnAfterOnFailure) {
    for (std::size_t maxPending : {0u, 3u}) {
        SCOPED_TRACE(maxPending);
        int produced = 0;  // touched only by the producing thread
        util::BoundedInputQueue<int> queue(
            maxPending, "failing", [] { return std::make_unique<int>(0); },
            [&](int &value) {
                value = produced++;
                return value % 3 != 1;  // every third object fails
            },
            [](int &value) { value = -value; });
        for (int i = 0; i < 30; ++i) {
            const int expected = i % 3 == 1 ? -i : i;
            ASSERT_EQ(*queue.next(), expected);
        }
    }
}

TEST(BoundedInputQueue, DestroyWhileProducingAhead) {
    std::atomic<int> produced{0};
    {
        util::BoundedInputQueue<std::vector<int>> queue(
            4, "destroyed", [] { return std::make_unique<std::vector<int>>(); },
            [&](std::vector<int> &v) {
                v.assign(1000, produced++);
                spin();
                return true;
            },
            [](std::vector<int> &) {});
        for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.next()->front(), i);
    }
    // Three handed out, four produced ahead at most, the rest dropped.
    EXPECT_LE(produced, 7);
    EXPECT_GE(produced, 3);
}

}  // namespace
