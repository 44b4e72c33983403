// The USB device monitor: one process on the machine watches the bus (it holds the start
// mutex); the others wait to take over and meanwhile learn of devices from the slot table and
// from broadcasts. Arrivals and removals go through the device map to the slot callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "runtime/ProcessMutex.h"
#include "slot/DeviceMap.h"

class UsbWatch;

class CMonitor {
public:
    // Called on the watch's thread for every arrival and removal. An arrival answered with an
    // error was not taken up (nobody heard of it): the watch reports it again later while the
    // device stays on the bus. The result of a removal is ignored.
    typedef long (*Callback)(void* context, SlotEvent* event);

    CMonitor();
    virtual ~CMonitor();
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;

    // Records the callback, opens or creates the start mutex, seeds the map; 0 or 5.
    unsigned long Start(Callback callback, void* context);
    // Starts the monitor thread; 0 or 5.
    unsigned long StartThread();
    // Stops and joins the monitor thread.
    void Stop();
    // Removes the start mutex from the system (the last process leaves).
    void RemoveStartMutex();
    // For the first process of a shared state, before StartThread: the start and run-complete
    // mutexes found at their names are removed, and StartThread makes them anew. Any that are
    // there belong to a state that went (a removal of the user's shared objects spares the sets
    // that a process's join made after it listed what it takes): a watch that holds them reports
    // into that state, and this one would never hear of a device from it.
    void TakeOverTheWatch();
    // Stopped, for a process that joins the others again: forgets the start and run-complete
    // mutexes, which Start and StartThread find again by their names, and the devices it knew
    // of, which the state it joins tells it again (its slot table, or, where this process
    // watches, its own first pass: a table made afresh lists a device only once it arrives).
    void LeaveSharedState();
    // Waits until the process that watches has finished its first pass over attached
    // devices (or until no process watches). Used by C_Initialize.
    void WaitForFirstRun();

    DeviceMap::Map GetDeviceMap() const { return m_devices.GetDeviceMap(); }
    void UpdateDevice(const std::string& deviceName, uint32_t eventCode, uint64_t slotId,
                      uint8_t kind) {
        m_devices.UpdateDevice(deviceName, eventCode, slotId, kind);
    }
    // The reader-list side of the device map; only the keys of `readers` are read here.
    void OnReadersArrived(const std::map<std::string, uint32_t>& readers) {
        m_devices.OnReadersArrived(readers);
    }
    void RemoveMissingReaders(const std::map<std::string, uint32_t>& readers);
    DeviceMap& Devices() { return m_devices; }
    bool IsWatching() const { return m_watching.load(); }

private:
    void Run();
    bool TakeStartMutex();
    void Watch();
    // False: an arrival the callback did not take up.
    bool Deliver(const SlotEvent& event);
    void SetDecided();

    DeviceMap m_devices;
    Callback m_callback = nullptr;
    void* m_context = nullptr;
    CProcessMutex m_startMutex;
    CProcessMutex m_runCompleteMutex;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_watching{false};
    std::thread m_thread;
    std::mutex m_stateMutex;
    std::condition_variable m_stateCv;
    bool m_decided = false;  // the thread watches, or knows another process does
};
