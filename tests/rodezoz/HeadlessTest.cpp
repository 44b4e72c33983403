// The library inside a host without a display: it must never abort the host. PIN dialogs
// answer Cancel; windows the caller closes still wait for that close. Also checks what the
// built library exports and that its resources lie next to it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "rodezoz/JW_RODezoz.h"

namespace {

using namespace std::chrono_literals;

struct Headless {
    Headless() {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
    }
} const g_headless;

void NeverCalled(void*, char*, unsigned long) { ADD_FAILURE() << "no PIN without a dialog"; }

TEST(RodezozHeadlessTest, PinDialogsAnswerCancel) {
    char pin[31] = {};
    char newPin[31] = {};
    EXPECT_EQ(FrmVerifyPin(1, 1033, NeverCalled, nullptr, pin, sizeof pin), 15);
    EXPECT_EQ(FrmChangeUPin(1, 1033, nullptr, nullptr, pin, newPin), 15);
    EXPECT_EQ(FrmSetPin(1, 1033, pin), 15);
    EXPECT_EQ(FrmWaitControll("busy", 1, 1033), 0);
    EXPECT_EQ(FrmDisplayWinMessage("note", 1, 1033), 0);
    EXPECT_EQ(FrmAlert(1, 2, 3), 0);
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "no Qt application was started";
}

TEST(RodezozHeadlessTest, CallerClosedWindowsWaitForTheClose) {
    auto confirm = std::async(std::launch::async, [] { return FrmPressConfirm("x", 1, 1033); });
    EXPECT_EQ(confirm.wait_for(50ms), std::future_status::timeout)
        << "the token shows the request; the call waits for its answer";
    // Whether or not the call has put up its (invisible) window yet, one close ends it.
    EXPECT_EQ(FrmCloseWindow(1), 0);
    ASSERT_EQ(confirm.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(confirm.get(), 0);

    EXPECT_EQ(FrmCloseWindow(2), 0);
    auto early = std::async(std::launch::async, [] { return FrmTransInfo(2, 1033, "A:b\n\a"); });
    ASSERT_EQ(early.wait_for(20s), std::future_status::ready) << "an earlier close counts";
    EXPECT_EQ(early.get(), 0);
}

// An X display whose socket takes the connection but ends it at once (a server that refuses
// this client): Qt would end the host when it cannot connect, so the library must find out
// first and answer as without a display.
class RefusingXServer {
public:
    explicit RefusingXServer(int display) {
        mkdir("/tmp/.X11-unix", 01777);
        m_path = "/tmp/.X11-unix/X" + std::to_string(display);
        unlink(m_path.c_str());
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               listen(m_fd, 8) == 0;
        if (m_ok)
            m_thread = std::thread([fd = m_fd] {
                for (int client; (client = accept(fd, nullptr, nullptr)) >= 0;) close(client);
            });
    }
    ~RefusingXServer() {
        if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
        unlink(m_path.c_str());
    }
    bool Ok() const { return m_ok; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_ok = false;
    std::thread m_thread;
};

TEST(RodezozHeadlessTest, DisplayThatRefusesTheClientAnswersCancel) {
    RefusingXServer server(93);
    ASSERT_TRUE(server.Ok());
    setenv("DISPLAY", ":93", 1);
    char pin[31] = {};
    EXPECT_EQ(FrmVerifyPin(1, 1033, NeverCalled, nullptr, pin, sizeof pin), 15);
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "no Qt application was started";
    unsetenv("DISPLAY");
}

// Only the Frm* and language-table functions are visible; the resources lie next to it.
TEST(RodezozLibraryTest, ExportsAndResources) {
    void* library = dlopen(RODEZOZ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name :
         {"FrmTransInfo", "FrmPressConfirm", "FrmDisplayWinMessage", "FrmWaitControll",
          "FrmVerifyPin", "FrmChangeUPin", "FrmSetPin", "FrmAlert", "FrmCloseWindow",
          "_ZN5otrel14ml_getInstanceEv", "_ZN5otrel14ml_setCodePageEm", "_Z17wx_ml_setCodePagem",
          "_ZN5otrel2__B5cxx11EmPKc", "_Z2__B5cxx11mPKc",
          "_ZN5otrel9ToStringAERKNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEEj",
          "_ZN5otrel9ToStringWERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEj"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    for (const char* name : {"_ZN7rodezoz6UIWrap8InstanceEv", "_ZN5otrel7IniFileC1Ev",
                             "_ZN6hmplat12AppActivator11BringToFrontERKNSt7__cxx1112basic_"
                             "stringIcSt11char_traitsIcESaIcEEE"})
        EXPECT_EQ(dlsym(library, name), nullptr) << name;

    // Through the built library too, a PIN dialog without a display answers Cancel.
    using VerifyPin = long (*)(unsigned, long, FrmVerifyPinCallback, void*, char*, unsigned long);
    auto verify = reinterpret_cast<VerifyPin>(dlsym(library, "FrmVerifyPin"));
    char pin[31] = {};
    EXPECT_EQ(verify(1, 1033, NeverCalled, nullptr, pin, sizeof pin), 15);

    const std::string library_path = RODEZOZ_LIBRARY;
    const std::string folder =
        library_path.substr(0, library_path.rfind('/')) + "/JW_RODezoz_Resources/";
    struct stat info {};
    for (const char* file : {"vzcsp_1033.lng", "vzcsp_2052.lng", "warningMsg.txt"})
        EXPECT_EQ(stat((folder + file).c_str(), &info), 0) << file;

    // Unloading leaves the library mapped: a GUI thread it started may still run its code.
    EXPECT_EQ(dlclose(library), 0);
    void* again = dlopen(RODEZOZ_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(again, nullptr) << "still loaded after dlclose";
    if (again) dlclose(again);
}

}  // namespace
