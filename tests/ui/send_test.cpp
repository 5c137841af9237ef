// Synchronous sends from worker threads: served while the UI thread waits,
// refused (never blocked) once the window's destruction has begun.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/ui/headless_host.h"

using namespace ui;

namespace {

DialogTemplate Plain() { return DialogTemplate{600, "Sends", "MS Shell Dlg", 9, 100, 50, DS_CAPTION, {
    {1200, ControlKind::ProgressBar, "", 0, {}}}}; }

// Destruction waits for a worker that keeps sending, as a dialog waits for
// its play thread before it lets the window go.
class WorkerDialog : public Dialog {
public:
    explicit WorkerDialog(Host& host) : Dialog(host, Plain()) {}
    std::thread worker;
    std::atomic<bool> stop{false}, finished{false};
    std::atomic<int> served{0}, refused{0};
    bool waitedInDestroy = false;

    void StartWorker() {
        WindowHandle handle = Handle();
        worker = std::thread([this, handle] {
            while (!stop.load()) {
                if (handle.Send([this] { ProgressSetPos(1200, ProgressPos(1200) + 1); })) {
                    served.fetch_add(1);
                } else {
                    refused.fetch_add(1);
                    break;
                }
            }
            finished.store(true);
        });
    }

protected:
    void OnDestroy() override {
        stop.store(true);
        waitedInDestroy = WaitServing([this] { return finished.load(); }, std::chrono::seconds(30));
        worker.join();
    }
};

}  // namespace

TEST(SendTest, WorkerSendIsServedWhileUiThreadWaitsForIt) {
    HeadlessHost host;
    Dialog dlg(host, Plain());
    host.Open(dlg);
    std::atomic<bool> done{false};
    std::thread::id ranOn;
    bool result = false;
    std::thread worker([&] {
        result = dlg.Handle().Send([&] {
            ranOn = std::this_thread::get_id();
            dlg.ProgressSetPos(1200, 42);
        });
        done.store(true);
    });
    // The UI thread waits for the worker; the worker waits for the UI thread.
    EXPECT_TRUE(dlg.WaitServing([&] { return done.load(); }, std::chrono::seconds(30)));
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(dlg.ProgressPos(1200), 42);
    host.Close(dlg);
}

TEST(SendTest, DestructionRefusesSendsSoNeitherSideWaitsForTheOther) {
    HeadlessHost host;
    WorkerDialog dlg(host);
    host.OnModal(600, [&](Dialog& d) {
        dlg.StartWorker();
        // Let a few sends through, then close while the worker keeps sending.
        d.WaitServing([&] { return dlg.served.load() >= 3; }, std::chrono::seconds(30));
        d.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(dlg.waitedInDestroy);
    EXPECT_GE(dlg.served.load(), 3);
    // Refused, or stopped by its flag right before sending again.
    EXPECT_LE(dlg.refused.load(), 1);
    // After the window is gone a send is refused at once.
    bool late = true;
    std::thread([&] { late = dlg.Handle().Send([] {}); }).join();
    EXPECT_FALSE(late);
}

TEST(SendTest, BlockedSendIsRefusedWhenDestructionBegins) {
    HeadlessHost host;
    Dialog dlg(host, Plain());
    host.Open(dlg);
    bool ran = false, result = true;
    std::thread worker([&] { result = dlg.Handle().Send([&] { ran = true; }); });
    // Not served: the UI thread is busy elsewhere until the send is queued.
    while (host.Sends()->Pending() == 0) std::this_thread::yield();
    host.Close(dlg);
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
}

TEST(SendTest, SendOnUiThreadIsADirectCallAndHostCloseRefusesTheRest) {
    WindowHandle kept;
    {
        HeadlessHost host;
        Dialog dlg(host, Plain());
        host.Open(dlg);
        int calls = 0;
        EXPECT_TRUE(dlg.Handle().Send([&] { ++calls; }));
        EXPECT_EQ(calls, 1);
        kept = dlg.Handle();
        host.Close(dlg);
    }
    bool result = true;
    std::thread([&] { result = kept.Send([] {}); }).join();
    EXPECT_FALSE(result) << "a handle that outlived its host refuses";
}
