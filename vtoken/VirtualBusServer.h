// Serves virtual tokens on the virtual USB bus: one listening socket per plugged device in the
// bus folder, one thread per client connection, and a control socket for tests and people.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtoken/CardApplet.h"
#include "vtoken/ExchangeHold.h"
#include "vtoken/VirtualTokenDevice.h"

namespace vtoken {

class VirtualBusServer {
public:
    using AppletFactory = std::function<std::unique_ptr<CardApplet>()>;
    static constexpr const char* kControlSocketName = "vtoken-control";
    // A re-enumerated device is back on the bus after this pause.
    static constexpr int kReEnumerateMs = 100;

    // stateFile may be empty (no persistence).
    VirtualBusServer(std::string dir, AppletFactory factory, std::string stateFile = "");
    ~VirtualBusServer();
    VirtualBusServer(const VirtualBusServer&) = delete;
    VirtualBusServer& operator=(const VirtualBusServer&) = delete;

    // A device to serve when the state file does not already hold it. Before Start.
    void AddDevice(uint32_t locationId);
    // fresh: ignore the state file (every device a fresh token).
    bool Start(bool fresh, std::string* error);
    void Stop();
    // Blocks until a "stop" control command or Stop.
    void WaitForStop();

    // One control command: "<location id in hex, or -> <command> [args...]"; returns the reply,
    // starting with "OK" or "ERR".
    std::string Control(const std::string& line);

    std::shared_ptr<VirtualTokenDevice> Device(uint32_t locationId);
    // Tests: waits until the device is on the bus and answering (after a re-enumeration it
    // comes back a moment later); false when the time runs out.
    bool WaitUntilPlugged(uint32_t locationId, std::chrono::milliseconds timeout);
    bool SaveState(std::string* error);

private:
    struct Conn;
    struct DeviceSlot {
        std::shared_ptr<VirtualTokenDevice> device;
        int listenFd = -1;
        bool plugged = false;
        int64_t replugAtMs = -1;  // pending re-plug after a re-enumeration
    };

    void Run();
    void ServeConnection(std::shared_ptr<Conn> conn);
    bool Plug(uint32_t locationId, std::string* error);
    void Unplug(uint32_t locationId, bool powerCycle, int replugAfterMs);
    void HandleControlClient(int fd);
    std::string ControlLocked(const std::vector<std::string>& args);

    // The control commands, as tables (ControlLocked looks the command up).
    struct BusCommand {
        const char* name;
        std::string (VirtualBusServer::*handler)();
    };
    struct DeviceCommand {
        const char* name;
        bool needsDevice;  // false: the handler gets a null device when there is none
        std::string (VirtualBusServer::*handler)(uint32_t locationId, VirtualTokenDevice* device,
                                                 const std::vector<std::string>& args);
    };
    static const BusCommand kBusCommands[];
    static const DeviceCommand kDeviceCommands[];
    std::string ctlStop();
    std::string ctlSave();
    std::string ctlList();
    std::string ctlAdd(uint32_t loc, VirtualTokenDevice* device,
                       const std::vector<std::string>& args);
    std::string ctlPlug(uint32_t loc, VirtualTokenDevice* device,
                        const std::vector<std::string>& args);
    std::string ctlUnplug(uint32_t loc, VirtualTokenDevice* device,
                          const std::vector<std::string>& args);
    std::string ctlFresh(uint32_t loc, VirtualTokenDevice* device,
                         const std::vector<std::string>& args);
    std::string ctlFault(uint32_t loc, VirtualTokenDevice* device,
                         const std::vector<std::string>& args);
    std::string ctlClearFaults(uint32_t loc, VirtualTokenDevice* device,
                               const std::vector<std::string>& args);
    std::string ctlEncryption(uint32_t loc, VirtualTokenDevice* device,
                              const std::vector<std::string>& args);
    std::string ctlStats(uint32_t loc, VirtualTokenDevice* device,
                         const std::vector<std::string>& args);
    std::string ctlCount(uint32_t loc, VirtualTokenDevice* device,
                         const std::vector<std::string>& args);
    std::string ctlHold(uint32_t loc, VirtualTokenDevice* device,
                        const std::vector<std::string>& args);
    std::string ctlHeld(uint32_t loc, VirtualTokenDevice* device,
                        const std::vector<std::string>& args);
    std::string ctlRelease(uint32_t loc, VirtualTokenDevice* device,
                           const std::vector<std::string>& args);
    std::string SocketPath(uint32_t locationId) const;
    void Wake();
    void ReapConnections(bool all);

    const std::string m_dir;
    AppletFactory m_factory;
    const std::string m_stateFile;
    std::vector<uint32_t> m_initial;

    std::recursive_mutex m_mutex;
    std::condition_variable_any m_pluggedCv;
    std::map<uint32_t, DeviceSlot> m_devices;
    std::list<std::shared_ptr<Conn>> m_conns;
    uint64_t m_nextConnId = 1;
    ExchangeHold m_hold;

    int m_controlFd = -1;
    int m_wakeFd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stopRequested = false;
};

}  // namespace vtoken
