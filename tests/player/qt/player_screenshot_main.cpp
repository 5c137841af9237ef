// Renders the player under the Qt host to PNG files, on the machine of the
// usual lookup (the built-in default: one card, null output): three files
// in the list, the second one deleted from disk and tried with Single Play
// (its row turns red), then Normal Play from the first row, pictured while
// it plays.
//   player_screenshot OUTDIR
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/platform_boot.h"
#include "app/player/dialog.h"
#include "platform/ui/operator.h"
#include "platform/ui/qt/host.h"
#include "tests/player/qt/ts_files.h"
#include "tests/support/file_dialog_answers.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/player_dialog.png";
    char pattern[] = "/tmp/player_screenshot.XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("player_screenshot: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    // Rates of 38, 8 and 15 Mbit/s; the first plays for about six seconds.
    const std::string names[] = {dir + "/news_hd.ts", dir + "/promo_cut.ts", dir + "/sports_sd.ts"};
    const bool written = playerqt::WriteFile(names[0], playerqt::MakeTs(150'000, 1, 38'000)) &&
                         playerqt::WriteFile(names[1], playerqt::MakeTs(20'000, 2, 8'000)) &&
                         playerqt::WriteFile(names[2], playerqt::MakeTs(40'000, 3, 15'000));
    std::string error;
    std::unique_ptr<PlatformBoot> platform = written ? PlatformBoot::Start(&error) : nullptr;
    if (!platform) {
        std::fprintf(stderr, "player_screenshot: %s\n", written ? error.c_str() : "cannot write the TS files");
        std::filesystem::remove_all(dir);
        return 1;
    }
    bool saved = false;
    {
        std::unique_ptr<ui::QtHost> host = ui::QtHost::Create(error);
        if (!host) {
            std::fprintf(stderr, "player_screenshot: %s\n", error.c_str());
            std::filesystem::remove_all(dir);
            return 1;
        }
        ui::QtHost* h = host.get();
        PlayerDialog player(*host, dir + "/pciconfig.db");
        testsupport::FileDialogAnswers files(testsupport::FileDialogAnswers::SelectAndAccept);
        std::thread later;
        host->SetModalHook([&](ui::Dialog& d) {
            if (&d != &player) return;
            h->Post([&] {
                ui::Operator op(player);
                for (const std::string& name : names) {
                    files.Answer(name);
                    op.Click(PlayerDialog::IDC_ADD);
                }
                std::filesystem::remove(names[1]);
                op.ClickRow(PlayerDialog::IDC_LIST, 1);
                op.Click(PlayerDialog::IDC_SINGLE_PLAY);
            });
            // A tool, not a test: the play buttons come back with the status
            // tick after the failed play; then the play runs a few ticks
            // before the picture is taken.
            later = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                h->Post([&] {
                    ui::Operator op(player);
                    op.ClickRow(PlayerDialog::IDC_LIST, 0);
                    op.Click(PlayerDialog::IDC_NORMAL_PLAY);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(3500));
                h->Post([&] {
                    saved = h->SaveScreenshot(player, path);
                    // Exit waits for the idle tick after Stop: end the run here.
                    ui::Operator(player).Click(PlayerDialog::IDC_STOP);
                    player.EndDialog(ui::IDCANCEL);
                });
            });
        });
        player.DoModal();
        later.join();
        host->SetModalHook(nullptr);
    }
    platform.reset();
    std::filesystem::remove_all(dir);
    if (!saved) {
        std::fprintf(stderr, "player_screenshot: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%s\n", path.c_str());
    return 0;
}
