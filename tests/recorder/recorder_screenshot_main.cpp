// Renders the recorder dialog under the Qt host to a PNG file, on the
// machine of the usual lookup (the built-in default: one card with the
// generator on its input), with the card open from Status so that the lock
// and the input rate show:
//   recorder_screenshot OUTDIR
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/platform_boot.h"
#include "app/recorder/dialog.h"
#include "platform/ui/operator.h"
#include "platform/ui/qt/host.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/recorder_dialog.png";
    std::string error;
    std::unique_ptr<PlatformBoot> platform = PlatformBoot::Start(&error);
    if (!platform) {
        std::fprintf(stderr, "recorder_screenshot: %s\n", error.c_str());
        return 1;
    }
    bool saved = false;
    {
        std::unique_ptr<ui::QtHost> host = ui::QtHost::Create(error);
        if (!host) {
            std::fprintf(stderr, "recorder_screenshot: %s\n", error.c_str());
            return 1;
        }
        ui::QtHost* h = host.get();
        std::thread later;
        RecorderDialog recorder(*host);
        host->SetModalHook([&](ui::Dialog& d) {
            h->Post([&] {
                ui::Operator op(d);
                op.Type(RecorderDialog::IDC_FILE, "/home/operator/record.ts");
                op.Click(RecorderDialog::IDC_RECORD_SPACE);
                op.Type(RecorderDialog::IDC_SPACE, "1024");
                op.Click(RecorderDialog::IDC_STATUS);
            });
            // A tool, not a test: give the card two measurement windows and
            // the dialog a status tick before taking the picture.
            later = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                h->Post([&] {
                    saved = h->SaveScreenshot(d, path);
                    d.EndDialog(ui::IDCANCEL);
                });
            });
        });
        recorder.DoModal();
        later.join();
        host->SetModalHook(nullptr);
    }
    if (!saved) {
        std::fprintf(stderr, "recorder_screenshot: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%s\n", path.c_str());
    return 0;
}
