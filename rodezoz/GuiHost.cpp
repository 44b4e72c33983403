#include "rodezoz/GuiHost.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>

#include "rodezoz/DialogLog.h"
#include "rodezoz/QueuedCall.h"
#include "runtime/NoDestructor.h"

namespace rodezoz {

namespace {

bool SocketAccepts(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// A local X display (":N", ":N.S", "unix:N") must accept a connection on its socket: Qt
// aborts the process when it cannot connect. Remote displays are left to Qt.
bool XDisplayReachable(const std::string& display) {
    std::string rest = display;
    if (rest.rfind("unix:", 0) == 0) rest = rest.substr(4);
    if (rest.empty() || rest[0] != ':') return true;
    const std::string number = rest.substr(
        1, rest.find('.') == std::string::npos ? std::string::npos : rest.find('.') - 1);
    if (number.empty()) return false;
    return SocketAccepts("/tmp/.X11-unix/X" + number);
}

// Qt ends the process when its X connection fails, also when the server takes the socket
// connection and then refuses the client (no authorisation, too many clients). So the X
// handshake is tried here first, through the X client library that Qt's X backend loads
// anyway.
bool XServerAccepts(const std::string& display, std::string* why) {
    struct Connection;
    using Connect = Connection* (*)(const char*, int*);
    using HasError = int (*)(Connection*);
    using Disconnect = void (*)(Connection*);
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) {
        *why = "the X client library libxcb.so.1 is missing";
        return false;
    }
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool accepted = false;
    if (connect && hasError && disconnect) {
        Connection* connection = connect(display.c_str(), nullptr);
        accepted = connection && hasError(connection) == 0;
        if (connection) disconnect(connection);
    }
    dlclose(xcb);
    if (!accepted) *why = "the X display " + display + " refuses the connection";
    return accepted;
}

std::string Env(const char* name) {
    const char* value = secure_getenv(name);
    return value ? value : "";
}

void RunGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        DialogLog("dialog work failed: %s", e.what());
    } catch (...) {
        DialogLog("dialog work failed");
    }
}

}  // namespace

GuiHost& GuiHost::Instance() {
    // Never destroyed, and its thread never ends: at process exit Qt's own statics go away
    // first, and a Qt thread or application torn down after them corrupts the host's heap.
    // The thread sleeps in its event loop until the process is gone.
    static NoDestructor<GuiHost> host;
    return host.Get();
}

bool GuiHost::DisplayAvailable(std::string* reason) {
    std::string platform = Env("QT_QPA_PLATFORM");
    platform = platform.substr(0, platform.find_first_of(";:"));
    if (platform.empty() || platform == "xcb") {
        const std::string display = Env("DISPLAY");
        if (display.empty()) {
            *reason = "no display: DISPLAY is not set and no Qt platform is named";
            return false;
        }
        if (!XDisplayReachable(display)) {
            *reason = "no display: the X display " + display + " does not answer";
            return false;
        }
        std::string why;
        if (!XServerAccepts(display, &why)) {
            *reason = "no display: " + why;
            return false;
        }
        return true;
    }
    if (platform.rfind("wayland", 0) == 0) {
        std::string socket = Env("WAYLAND_DISPLAY");
        if (socket.empty()) socket = "wayland-0";
        if (socket[0] != '/') socket = Env("XDG_RUNTIME_DIR") + "/" + socket;
        if (!SocketAccepts(socket)) {
            *reason = "no display: the Wayland display does not answer";
            return false;
        }
    }
    return true;
}

bool GuiHost::Ensure() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (qobject_cast<QApplication*>(app)) return true;
        DialogLog("cannot show dialogs: the host runs a Qt application without widgets");
        return false;
    }
    if (m_started) return false;  // our application has ended
    std::string reason;
    if (!DisplayAvailable(&reason)) {
        DialogLog("cannot show dialogs: %s", reason.c_str());
        return false;
    }
    // Stop our GUI thread early in the host's exit, before the statics it uses go away.
    std::atexit(&GuiHost::FreezeAtExit);
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    m_started = true;
    std::thread([&started] {
        static int argc = 1;
        static char name[] = "JW_RODezoz";
        static char* argv[] = {name, nullptr};
        static NoDestructor<QApplication> app(argc, argv);
        app.Get().setQuitOnLastWindowClosed(false);
        started.set_value();
        app.Get().exec();
        for (;;) pause();  // see Instance()
    }).detach();
    ready.wait();
    return true;
}

void GuiHost::FreezeAtExit() {
    auto frozen = std::make_shared<std::promise<void>>();
    std::future<void> entered = frozen->get_future();
    GuiHost::Instance().Post([frozen] {
        frozen->set_value();
        for (;;) pause();  // the process is ending; nothing may run here any more
    });
    entered.wait_for(std::chrono::seconds(2));
}

bool GuiHost::IsGuiThread() const {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void GuiHost::RunSync(const std::function<void()>& fn) {
    if (IsGuiThread()) {
        RunGuarded(fn);
        return;
    }
    BlockingCall(QCoreApplication::instance(), [&fn] { RunGuarded(fn); });
}

void GuiHost::Post(std::function<void()> fn) {
    QueueCall(QCoreApplication::instance(), [fn = std::move(fn)] { RunGuarded(fn); });
}

void GuiHost::Wake() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(app->thread()))
        dispatcher->wakeUp();
}

}  // namespace rodezoz
