#include "slot/CMonitor.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/IpcNames.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/pkcs11.h"
#include "token/SlotEventCode.h"
#include "slot/UsbWatch.h"

namespace {
// How often a waiting monitor looks whether it was asked to stop.
constexpr uint32_t kStartPollMs = 200;
// An arrival not taken up is reported again after the first wait, then after twice the last
// one, up to the longest.
constexpr std::chrono::milliseconds kFirstRetry{200};
constexpr std::chrono::milliseconds kLongestRetry{5000};
}  // namespace

CMonitor::CMonitor() {
    m_devices.SetEventSink([this](const SlotEvent& e) { return Deliver(e); });
}

CMonitor::~CMonitor() {
    Stop();
    m_devices.SetEventSink(nullptr);
    m_devices.Clear();
}

unsigned long CMonitor::Start(Callback callback, void* context) {
    m_callback = callback;
    m_context = context;
    if (!m_startMutex.IsOpen() && m_startMutex.OpenOrCreate(IpcNames::Make(IpcNames::kMonitorStart)) != 0)
        return CKR_GENERAL_ERROR;
    m_devices.Seed();
    return 0;
}

namespace {
constexpr int kOpenRounds = 50;
constexpr int kOpenPauseMs = 10;
}  // namespace

unsigned long CMonitor::StartThread() {
    if (m_thread.joinable()) return 0;
    // Inside a burst of removals a set can be made and removed again between two steps of its
    // opening: the monitor's sets are looked for again for a short while before the start fails.
    bool open = false;
    for (int round = 0; round < kOpenRounds && !open; ++round) {
        if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kOpenPauseMs));
        open = (m_startMutex.IsOpen() ||
                m_startMutex.OpenOrCreate(IpcNames::Make(IpcNames::kMonitorStart)) == 0) &&
               (m_runCompleteMutex.IsOpen() ||
                m_runCompleteMutex.OpenOrCreate(IpcNames::Make(IpcNames::kMonitorRunComplete)) == 0);
    }
    if (!open) return CKR_GENERAL_ERROR;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_decided = false;
    }
    m_running = true;
    try {
        m_thread = std::thread(&CMonitor::Run, this);
    } catch (...) {
        m_running = false;
        return CKR_GENERAL_ERROR;
    }
    // Return once this process watches (first pass done) or knows that another one does.
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_stateCv.wait(lock, [this] { return m_decided; });
    return 0;
}

void CMonitor::SetDecided() {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_decided = true;
    }
    m_stateCv.notify_all();
}

void CMonitor::Stop() {
    MessageLoggerFuncInOut trace("CMonitor_Stop");
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_running = false;
    }
    m_stateCv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void CMonitor::RemoveStartMutex() {
    if (m_startMutex.IsOpen()) m_startMutex.Destroy();
    if (m_runCompleteMutex.IsOpen()) m_runCompleteMutex.Destroy();
}

void CMonitor::TakeOverTheWatch() {
    if (m_startMutex.IsOpen() || m_startMutex.OpenOrCreate(IpcNames::Make(IpcNames::kMonitorStart)) == 0)
        m_startMutex.Destroy();
    if (m_runCompleteMutex.IsOpen() ||
        m_runCompleteMutex.OpenOrCreate(IpcNames::Make(IpcNames::kMonitorRunComplete)) == 0)
        m_runCompleteMutex.Destroy();
    m_startMutex.Close();
    m_runCompleteMutex.Close();
}

void CMonitor::LeaveSharedState() {
    m_startMutex.Close();
    m_runCompleteMutex.Close();
    m_devices.ForgetPresence();
}

void CMonitor::WaitForFirstRun() {
    CProcessMutex runComplete;
    if (runComplete.OpenOrCreate(IpcNames::Make(IpcNames::kMonitorRunComplete)) != 0) return;
    if (runComplete.Lock() == 0) runComplete.Unlock();
}

bool CMonitor::TakeStartMutex() {
    bool told = false;
    while (m_running) {
        // The run-complete mutex first, the start mutex only while holding it: a process that
        // finds the start mutex taken then also finds the run-complete mutex taken until the
        // watcher's first pass is done, never free in between (C_Initialize waits on it).
        if (m_runCompleteMutex.TimedLock(kStartPollMs) == 0) {
            if (m_startMutex.TryLock() == 0) return true;
            m_runCompleteMutex.Unlock();
        }
        if (!told) {
            // Another process watches; this one learns of devices from its broadcasts.
            SetDecided();
            told = true;
        }
        std::unique_lock<std::mutex> lock(m_stateMutex);
        m_stateCv.wait_for(lock, std::chrono::milliseconds(kStartPollMs),
                           [this] { return !m_running; });
    }
    return false;
}

void CMonitor::Run() {
    if (!m_startMutex.IsOpen() || !m_runCompleteMutex.IsOpen() || !TakeStartMutex()) {
        SetDecided();
        return;
    }
    ProcessMutexHolder startHolder(&m_startMutex);
    Watch();
    m_watching = false;
}

void CMonitor::Watch() {
    bool firstPassDone = false;
    std::set<std::string> seen;
    UsbWatch watch;
    // Devices on the bus whose arrival was not taken up (a join or a removal of the shared
    // objects in the way): reported again, later each time, until taken up or gone. Only the
    // watch's thread uses them.
    struct Retry {
        uint8_t kind;
        std::chrono::steady_clock::time_point at;
        std::chrono::milliseconds wait;
    };
    std::map<std::string, Retry> retries;
    auto arrive = [this, &retries](const std::string& name, uint8_t kind) {
        bool notTakenUp = false;
        if (!m_running || m_devices.OnDeviceArrived(name, kind, &notTakenUp) || !notTakenUp) {
            retries.erase(name);
            return;
        }
        auto it = retries.find(name);
        const std::chrono::milliseconds wait =
            it == retries.end() ? kFirstRetry : std::min(it->second.wait * 2, kLongestRetry);
        if (it == retries.end())
            HM_LOG_WARN("device %s: its arrival is reported again while it stays on the bus",
                        name.c_str());
        retries[name] = Retry{kind, std::chrono::steady_clock::now() + wait, wait};
    };
    // The watch calls back on its own thread; the first pass collects what it saw.
    auto arrived = [this, &seen, &firstPassDone, &arrive](const std::string& name, uint8_t kind) {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            if (!firstPassDone) seen.insert(name);
        }
        arrive(name, kind);
    };
    auto removed = [this, &retries](const std::string& name) {
        retries.erase(name);
        if (m_running) m_devices.OnDeviceRemoved(name);
    };
    auto afterEvents = [&retries, &arrive] {
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::pair<std::string, uint8_t>> due;
        for (const auto& [name, retry] : retries)
            if (retry.at <= now) due.emplace_back(name, retry.kind);
        for (const auto& [name, kind] : due) arrive(name, kind);
    };
    auto passDone = [this, &seen, &firstPassDone] {
        std::set<std::string> copy;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            firstPassDone = true;
            copy = seen;
        }
        // A takeover: devices pulled while nobody watched are reported removed (as by a
        // reader list, kinds 4 and 6 stay).
        m_devices.RemoveMissingReaders(copy);
        m_stateCv.notify_all();
    };
    m_watching = true;
    const bool started = watch.Start(arrived, removed, passDone, afterEvents);
    if (!started) HM_LOG_ERROR("USB watch could not start");
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_stateCv.wait(lock, [&] { return firstPassDone || !m_running || !started; });
    lock.unlock();
    // The run-complete mutex, taken with the start mutex, belongs to this thread: released
    // here, not in the callback.
    m_runCompleteMutex.Unlock();
    SetDecided();
    lock.lock();
    m_stateCv.wait(lock, [this] { return !m_running; });
    lock.unlock();
    watch.Stop();
}

void CMonitor::RemoveMissingReaders(const std::map<std::string, uint32_t>& readers) {
    std::set<std::string> names;
    for (const auto& reader : readers) names.insert(reader.first);
    m_devices.RemoveMissingReaders(names);
}

bool CMonitor::Deliver(const SlotEvent& event) {
    if (m_callback == nullptr) return true;
    SlotEvent copy = event;
    return m_callback(m_context, &copy) == CKR_OK || event.eventCode != VZ_EVENT_TOKEN_INSERTED;
}
