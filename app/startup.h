// tsdeck's application object and its start-up: the mode dialog, then
// exactly one main dialog, run modally; the program ends when it closes.
#pragma once

#include <memory>

#include "app/confirm_dialog.h"
#include "platform/ui/host.h"

enum class StartupChoice { Cancelled, Player, Recorder };

class TsDeckApp {
public:
    // One per process; Current() finds it while it exists.
    explicit TsDeckApp(ui::Host& host);
    ~TsDeckApp();
    TsDeckApp(const TsDeckApp&) = delete;
    TsDeckApp& operator=(const TsDeckApp&) = delete;

    static TsDeckApp* Current();
    ui::Host& Host() const { return host_; }
    // The confirmation that lives for the whole run; the player shows its
    // notices in it (its title stays "Dialog").
    ConfirmDialog& Notice() { return notice_; }

    // The start-up sequence: which main dialog ran, or that the mode dialog
    // was cancelled and nothing was opened.
    StartupChoice InitInstance();

private:
    ui::Host& host_;
    ConfirmDialog notice_;
};

// Runs start-up on host (UI thread) and returns the process exit code: 0 after
// a main dialog closed and after a cancelled mode choice alike. The program
// draws with the Qt host:
//     std::string error;
//     std::unique_ptr<ui::QtHost> host = ui::QtHost::Create(error);
//     if (!host) { std::fprintf(stderr, "tsdeck: %s\n", error.c_str()); return 1; }
//     return RunStartup(*host);
int RunStartup(ui::Host& host);
