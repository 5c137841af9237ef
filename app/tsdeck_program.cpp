#include "app/tsdeck_program.h"

#include <memory>
#include <string>

#include "app/platform_boot.h"
#include "app/startup.h"
#include "platform/ui/qt_host.h"

int TsDeckProgram(std::FILE* err, const std::function<void(ui::Host&)>& onHost) {
    std::string error;
    // The platform first: a bad machine file is reported before any window.
    std::unique_ptr<PlatformBoot> platform = PlatformBoot::Start(&error);
    if (!platform) {
        std::fprintf(err, "tsdeck: %s\n", error.c_str());
        return 1;
    }
    int code;
    {
        std::unique_ptr<ui::QtHost> host = ui::QtHost::Create(error);
        if (!host) {
            std::fprintf(err, "tsdeck: %s\n", error.c_str());
            return 1;
        }
        if (onHost) onHost(*host);
        code = RunStartup(*host);
    }
    // The dialogs are gone and with them their threads; the kernel and the
    // machine stop last.
    platform.reset();
    return code;
}
