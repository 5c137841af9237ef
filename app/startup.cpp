#include "app/startup.h"

#include <atomic>

#include "app/mode_dialog.h"
#include "app/player/dialog.h"
#include "app/recorder/dialog.h"

namespace {
std::atomic<TsDeckApp*> currentApp{nullptr};
}

TsDeckApp::TsDeckApp(ui::Host& host) : host_(host), notice_(host) { currentApp.store(this); }

TsDeckApp::~TsDeckApp() {
    TsDeckApp* self = this;
    currentApp.compare_exchange_strong(self, nullptr);
}

TsDeckApp* TsDeckApp::Current() { return currentApp.load(); }

StartupChoice TsDeckApp::InitInstance() {
    // The controls need no preparation on this platform: every host draws
    // all control kinds, 3-D look included.
    bool playMode;
    {
        ModeDialog mode(host_);
        if (mode.DoModal() != ui::IDOK) return StartupChoice::Cancelled;
        playMode = mode.playMode;
    }
    // There is no way back to the mode choice.
    if (playMode) {
        PlayerDialog player(host_, "", &notice_);
        player.DoModal();
        return StartupChoice::Player;
    }
    RecorderDialog recorder(host_);
    recorder.DoModal();
    return StartupChoice::Recorder;
}

int RunStartup(ui::Host& host) {
    TsDeckApp app(host);
    app.InitInstance();
    return 0;
}
