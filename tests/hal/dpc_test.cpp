// The DPC queue: once-only insertion, removal, flush, order and level.
#include <thread>
#include <vector>

#include "tests/hal/hal_fixture.h"

namespace {

// Records each run: which DPC, at what level, with which first argument.
struct Recorder {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<KIRQL> levels;
    std::vector<PVOID> arguments;
};

struct RecordedDpc {
    KDPC dpc;
    int id;
    Recorder* recorder;
};

void RecordRoutine(PKDPC dpc, PVOID context, PVOID argument1, PVOID) {
    auto* r = static_cast<RecordedDpc*>(context);
    std::lock_guard lock(r->recorder->mutex);
    r->recorder->order.push_back(r->id);
    r->recorder->levels.push_back(KeGetCurrentIrql());
    r->recorder->arguments.push_back(argument1);
}

// A DPC that holds the DPC thread until its gate opens, so that others can
// be queued behind it deterministically.
struct BlockingDpc {
    KDPC dpc;
    Gate entered;
    Gate release;
    std::atomic<bool> finished{false};
};

void BlockRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* b = static_cast<BlockingDpc*>(context);
    b->entered.Open();
    b->release.Wait();
    b->finished = true;
}

class DpcTest : public HalFixture {
protected:
    void Block() {
        KeInitializeDpc(&blocker.dpc, BlockRoutine, &blocker);
        ASSERT_TRUE(KeInsertQueueDpc(&blocker.dpc, nullptr, nullptr));
        blocker.entered.Wait();
    }
    RecordedDpc Make(int id) { return RecordedDpc{{}, id, &recorder}; }
    void Init(RecordedDpc& d) { KeInitializeDpc(&d.dpc, RecordRoutine, &d); }

    BlockingDpc blocker;
    Recorder recorder;
};

TEST_F(DpcTest, QueuedTwiceBeforeItRunsRunsOnceWithTheFirstArguments) {
    Block();
    RecordedDpc d = Make(1);
    Init(d);
    int first = 0, second = 0;
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, &first, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&d.dpc, &second, nullptr));
    blocker.release.Open();
    KeFlushQueuedDpcs();
    EXPECT_EQ(recorder.order, std::vector<int>{1});
    EXPECT_EQ(recorder.arguments, std::vector<PVOID>{&first});
    // Once it has run it can be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, &second, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 1}));
}

TEST_F(DpcTest, RunInQueueOrderAtDispatchLevel) {
    Block();
    std::vector<RecordedDpc> dpcs;
    for (int id : {3, 1, 2}) dpcs.push_back(Make(id));
    for (auto& d : dpcs) Init(d);
    for (auto& d : dpcs) ASSERT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
    blocker.release.Open();
    KeFlushQueuedDpcs();
    EXPECT_EQ(recorder.order, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(recorder.levels, std::vector<KIRQL>(3, DISPATCH_LEVEL));
}

TEST_F(DpcTest, RemovedDpcDoesNotRun) {
    Block();
    RecordedDpc a = Make(1), b = Make(2), c = Make(3);
    for (auto* d : {&a, &b, &c}) Init(*d);
    for (auto* d : {&a, &b, &c}) KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(&b.dpc));   // from the middle
    EXPECT_FALSE(KeRemoveQueueDpc(&b.dpc));  // no longer queued
    EXPECT_TRUE(KeRemoveQueueDpc(&c.dpc));   // the tail
    blocker.release.Open();
    KeFlushQueuedDpcs();
    EXPECT_EQ(recorder.order, std::vector<int>{1});
    EXPECT_FALSE(KeRemoveQueueDpc(&a.dpc));  // already ran
    // The queue stays sound after removals at the tail: a new one runs.
    EXPECT_TRUE(KeInsertQueueDpc(&c.dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 3}));
}

TEST_F(DpcTest, FlushWaitsForTheRunningDpcAndThoseQueuedBehindIt) {
    Block();
    RecordedDpc d = Make(1);
    Init(d);
    KeInsertQueueDpc(&d.dpc, nullptr, nullptr);
    // The flushing thread checks, the moment its flush returns, that both
    // DPCs are over; opening the gate lets the blocker finish.
    bool blockerDone = false;
    size_t ranAfter = 0;
    std::thread flusher([&] {
        KeFlushQueuedDpcs();
        blockerDone = blocker.finished;
        std::lock_guard lock(recorder.mutex);
        ranAfter = recorder.order.size();
    });
    blocker.release.Open();
    flusher.join();
    EXPECT_TRUE(blockerDone);
    EXPECT_EQ(ranAfter, 1u);
}

TEST_F(DpcTest, StopRunsWhatWasQueuedAndTheNextBootStartsEmpty) {
    Block();
    RecordedDpc d = Make(1);
    Init(d);
    KeInsertQueueDpc(&d.dpc, nullptr, nullptr);
    blocker.release.Open();
    HalStop();
    EXPECT_EQ(recorder.order, std::vector<int>{1});
    HalStart();
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 1}));
}

// Insertions and removals from many threads at once, racing the DPC thread:
// the DPC runs exactly once per insertion that no removal took back.
TEST_F(DpcTest, ConcurrentInsertionsAndRemovalsKeepTheCount) {
    constexpr int THREADS = 4, ROUNDS = 500;
    std::atomic<int> runs{0};
    std::atomic<int> accepted{0};
    std::atomic<int> removed{0};
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<std::atomic<int>*>(context); }, &runs);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                if (KeInsertQueueDpc(&dpc, nullptr, nullptr)) ++accepted;
                if ((i + t) % 3 == 0 && KeRemoveQueueDpc(&dpc)) ++removed;
            }
        });
    for (auto& t : threads) t.join();
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs.load(), accepted.load() - removed.load());
    EXPECT_GE(accepted.load(), 1);
}

}  // namespace
