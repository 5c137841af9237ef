// Renders tsdeck's dialogs under the Qt host to PNG files:
//   tsdeck_screenshots OUTDIR
// Each dialog is shown, saved once it has been drawn, and closed.
#include <cstdio>
#include <functional>
#include <string>

#include "app/about_dialog.h"
#include "app/confirm_dialog.h"
#include "app/mode_dialog.h"
#include "app/player/dialog.h"
#include "app/recorder/dialog.h"
#include "platform/ui/operator.h"
#include "platform/ui/qt/host.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::string error;
    std::unique_ptr<ui::QtHost> host = ui::QtHost::Create(error);
    if (!host) {
        std::fprintf(stderr, "tsdeck_screenshots: %s\n", error.c_str());
        return 1;
    }
    int failures = 0;
    // shoot sets a modal hook and then runs the dialog modally. The hook does not save on the
    // spot: it posts the work through the host, so the screenshot is taken later, once the dialog
    // is showing.
    auto shoot = [&](ui::Dialog& dialog, const std::string& name) {
        ui::QtHost* h = host.get();
        host->SetModalHook([&, h, name](ui::Dialog& d) {
            h->Post([&, h, name] {
                std::string path = dir + "/" + name + ".png";
                if (!h->SaveScreenshot(d, path)) {
                    std::fprintf(stderr, "tsdeck_screenshots: cannot write %s\n", path.c_str());
                    ++failures;
                } else {
                    std::printf("%s\n", path.c_str());
                }
                // The dialog is ended with IDCANCEL whether or not the file was written, so one
                // failed save neither blocks DoModal nor stops the remaining dialogs; the failure
                // is only counted.
                d.EndDialog(ui::IDCANCEL);
            });
        });
        dialog.DoModal();
    };
    {
        // Each dialog lives in its own block, so it is destroyed before the next one is built and
        // shown.
        ModeDialog mode(*host);
        shoot(mode, "mode_dialog");
    }
    {
        ConfirmDialog confirm(*host);
        confirm.text = "Delete Task '3' ?";
        confirm.okText = "OK";
        confirm.cancelText = "Cancel";
        shoot(confirm, "confirm_dialog");
    }
    {
        AboutDialog about(*host);
        shoot(about, "about_dialog");
    }
    // Clearing the hook before the host is destroyed means no later modal run can reach the
    // lambdas that refer to main's locals.
    host->SetModalHook(nullptr);
    // Exit codes: 0 when every PNG was written, 1 when any failed (or the host could not be
    // created), 2 for wrong usage.
    return failures == 0 ? 0 : 1;
}
