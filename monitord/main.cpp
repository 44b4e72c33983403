// jw_BHM_monitord: the background agent. Loads the PKCS#11 module, polls USB for the token
// every half second, starts the token tool when one is plugged in and warns when the
// certificate on the first token is about to expire.
//   jw_BHM_monitord [--tool PROGRAM]
// --tool names the tool's executable (default: the installed HollowmereTool).
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "monitord/AgentLog.h"
#include "monitord/Monitor.h"
#include "monitord/NoticeWindow.h"
#include "monitord/ToolLockPath.h"
#include "monitord/ToolStarter.h"
#include "platform/loader/ModuleLoader.h"
#include "platform/usb/UsbBus.h"
#include "runtime/ModuleConfig.h"

#ifndef HM_TOOL_PROGRAM
#define HM_TOOL_PROGRAM "/usr/local/bin/HollowmereTool"
#endif

namespace {

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = secure_getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

std::string ToolProgram(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--tool") == 0) return argv[i + 1];
    return HM_TOOL_PROGRAM;
}

// The location ids of the attached tokens; false when the bus cannot be asked this time.
bool PollTokens(std::vector<uint32_t>* locations) {
    const ModuleConfig& config = GetModuleConfig();
    std::vector<hmplat::UsbService> services;
    if (hmplat::IOServiceGetMatchingServices(config.usbVendorId, config.usbProductId, &services) !=
        hmplat::kIOReturnSuccess)
        return false;
    for (const hmplat::UsbService& service : services) locations->push_back(service.locationId);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool gui = HasDisplay();
    std::unique_ptr<QCoreApplication> app;
    if (gui)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    hm::AgentLog("Monitor, start!");

    hmplat::ModuleLoader loader;
    const hmplat::LoadStatus status = loader.Load(hmplat::ModuleLoader::ModulePath());
    if (status != hmplat::LoadStatus::Ok && status != hmplat::LoadStatus::NoAuxiliaryList) {
        hm::AgentLog("PKCS#11 module not loaded: the agent ends");
        return 0;
    }

    std::string lockWhy;
    const std::string lockPath = hm::ToolLockPath(&lockWhy);
    if (!lockWhy.empty()) {
        hm::AgentLog("the tool's lock file is %s: %s", lockPath.c_str(), lockWhy.c_str());
    }
    hm::ToolStarter starter(ToolProgram(argc, argv), lockPath);
    QPointer<hm::NoticeWindow> notice;
    hm::MonitorHooks hooks;
    hooks.startTool = [&starter] { starter.Start(); };
    hooks.showNotice = [gui, &notice](const std::string& text) {
        hm::AgentLog("notice: %s", text.c_str());
        if (!gui) return;
        if (notice) notice->close();
        notice = new hm::NoticeWindow(QString::fromStdString(text));
        notice->ShowFor(hm::NoticeWindow::kShowMs);
    };
    hm::Monitor monitor(loader.Functions(), hooks);

    auto poll = [&monitor, &starter] {
        std::vector<uint32_t> locations;
        if (PollTokens(&locations)) monitor.Tick(locations, std::time(nullptr));
        starter.Reap();
    };
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, poll);
    timer.start(500);
    QTimer::singleShot(0, poll);
    return app->exec();
}
