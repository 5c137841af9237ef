// The Qt host in-process on the offscreen platform: the same dialogs, driven
// through the same operator calls, with the Qt event loop serving timers and
// sends.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app_resources.h"
#include "app/startup.h"
#include "platform/ui/operator.h"
#include "platform/ui/qt/host.h"
#include "tests/support/process_helpers.h"

namespace {

using testsupport::ThreadCount;
using testsupport::ThreadsBackTo;

std::string ThreadNames() {
    std::string names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            if (FILE* f = std::fopen(path.c_str(), "r")) {
                char buf[64] = {};
                if (std::fgets(buf, sizeof buf, f)) names += buf;
                std::fclose(f);
            }
        }
        closedir(d);
    }
    return names;
}

// Sets the display variables for one case and puts them back afterwards.
class DisplayEnv {
public:
    DisplayEnv(const char* qpa, const char* display, const char* wayland) {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        Set("QT_QPA_PLATFORM", qpa);
        Set("DISPLAY", display);
        Set("WAYLAND_DISPLAY", wayland);
    }
    ~DisplayEnv() {
        for (auto& [name, value] : saved_) Set(name, value ? value->c_str() : nullptr);
    }

private:
    static void Set(const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    static constexpr const char* kNames[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class TickDialog : public ui::Dialog {
public:
    explicit TickDialog(ui::Host& host)
        : Dialog(host, ui::DialogTemplate{700, "Tick", "宋体", 9, 120, 40, ui::DS_CAPTION,
                                          {{1200, ui::ControlKind::ProgressBar, "", 0, {5, 5, 110, 10}}}}) {}
    int ticks = 0;

protected:
    bool OnInitDialog() override {
        SetTimer(1, 0);
        return true;
    }
    void OnTimer(int) override { ++ticks; }
};

}  // namespace

TEST(QtHostTest, NoDisplayIsReportedNotFatal) {
    struct Case {
        const char* qpa;
        const char* display;
        const char* wayland;
        bool reachable;
    } cases[] = {
        {"offscreen", nullptr, nullptr, true},
        {nullptr, nullptr, nullptr, false},
        {nullptr, ":987", nullptr, false},   // no such X server
        {"xcb", nullptr, nullptr, false},
        {"wayland", nullptr, "no-such-wayland-0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.qpa ? c.qpa : "-") + " " + (c.display ? c.display : "-"));
        DisplayEnv env(c.qpa, c.display, c.wayland);
        std::string reason;
        EXPECT_EQ(ui::DisplayReachable(reason), c.reachable);
        if (!c.reachable) {
            EXPECT_EQ(reason.rfind("no display", 0), 0u) << reason;
            std::string error;
            EXPECT_EQ(ui::QtHost::Create(error), nullptr);
            EXPECT_EQ(error, reason);
        }
    }
}

TEST(QtHostTest, ModeDialogOkStartsPlayerThenTimersAndSendsRunInQtLoop) {
    DisplayEnv env("offscreen", nullptr, nullptr);
    const int threadsBefore = ThreadCount();
    {
        std::string error;
        std::unique_ptr<ui::QtHost> host = ui::QtHost::Create(error);
        ASSERT_TRUE(host) << error;
        std::vector<std::string> titles;
        std::vector<bool> playChecked;
        ui::QtHost* h = host.get();
        host->SetModalHook([&](ui::Dialog& d) {
            titles.push_back(d.Title());
            if (d.Template().id == IDD_MODE) playChecked.push_back(d.IsChecked(1000));
            // The click arrives through the Qt event loop, like an operator's.
            h->Post([&d] { ui::Operator(d).Click(d.Template().id == IDD_MODE ? ui::IDOK : ui::IDCANCEL); });
        });
        {
            TsDeckApp app(*host);
            EXPECT_EQ(app.InitInstance(), StartupChoice::Player);
        }
        // No machine is booted here: the player says so in its notice
        // (captioned "Dialog") while it initialises.
        EXPECT_EQ(titles, (std::vector<std::string>{"DI Vuzoru&Dorirede(V1.11)", "Dialog", "ZO Vezeze(V1.11)"}));
        EXPECT_EQ(playChecked, std::vector<bool>{true});

        // A worker's sends are served by the Qt loop; the last one ends the dialog.
        TickDialog tick(*host);
        std::thread worker;
        std::atomic<bool> setServed{false}, endServed{false};
        host->SetModalHook([&](ui::Dialog& d) {
            ui::WindowHandle handle = d.Handle();
            worker = std::thread([&, handle] {
                // Until the 0 ms timer has fired in the Qt loop.
                int ticks = 0;
                while (ticks == 0 && handle.Send([&] { ticks = tick.ticks; })) {
                }
                setServed = handle.Send([&d] { d.ProgressSetPos(1200, 42); });
                endServed = handle.Send([&d] { d.EndDialog(ui::IDOK); });
            });
        });
        EXPECT_EQ(tick.DoModal(), ui::IDOK);
        worker.join();
        EXPECT_TRUE(setServed);
        EXPECT_TRUE(endServed);
        EXPECT_EQ(tick.ticks, 1);
        host->SetModalHook(nullptr);
    }
    // Qt's pool threads end detached as the host goes: wait for the last.
    ThreadsBackTo(threadsBefore, std::chrono::seconds(10));
    EXPECT_EQ(ThreadCount(), threadsBefore) << "every thread started is gone with the host:\n" << ThreadNames();
}
