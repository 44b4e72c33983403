#include "slot/CSlotManager.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/CallClock.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/IpcNames.h"
#include "runtime/IpcRemoval.h"
#include "runtime/UserIpcSecret.h"
#include "slot/SharedSlotTable.h"
#include "slot/SlotEventGuard.h"
#include "slot/SlotLockHolder.h"
#include "slot/UsbWatch.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"
#include "token/TokenChannel.h"

CSlotManager::CSlotManager(SlotSeams seams) : m_slotSeams(std::move(seams)) {}

CSlotManager::~CSlotManager() {
    MessageLoggerFuncInOut trace("Release_CSlotManager");
    Finalize();
}

CSlot* CSlotManager::GetSlot(CK_SLOT_ID slotId) const {
    std::lock_guard<std::mutex> lock(m_slotsMutex);
    auto it = m_slots.find(slotId);
    return it != m_slots.end() ? it->second.get() : nullptr;
}

CSlot* CSlotManager::GetSlotByName(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_slotsMutex);
    for (const auto& [id, slot] : m_slots)
        if (slot->GetName() == name) return slot.get();
    return nullptr;
}

std::map<CK_SLOT_ID, CSlot*> CSlotManager::GetSlotMapCopy(bool tokenPresent) const {
    std::lock_guard<std::mutex> lock(m_slotsMutex);
    std::map<CK_SLOT_ID, CSlot*> copy;
    for (const auto& [id, slot] : m_slots) {
        if (tokenPresent && !(slot->IsTokenPresent() && slot->IsTokenRecognized())) continue;
        copy.emplace(id, slot.get());
    }
    return copy;
}

CK_RV CSlotManager::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slotList, CK_ULONG* count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    RejoinIfIpcRemoved();
    // The slot map has its own lock; the slot table's lock is not needed to read it.
    std::vector<CK_SLOT_ID> ids;
    {
        std::lock_guard<std::mutex> lock(m_slotsMutex);
        for (const auto& [id, slot] : m_slots)
            if (!tokenPresent || slot->IsTokenPresent()) ids.push_back(id);
    }
    if (slotList == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < ids.size(); ++i) slotList[i] = ids[i];
    *count = ids.size();
    HM_LOG_INFO("pulCount = %d================", static_cast<int>(*count));
    return CKR_OK;
}

void CSlotManager::AttachSlot(std::unique_ptr<CSlot> slot) {
    std::lock_guard<std::mutex> lock(m_slotsMutex);
    const CK_SLOT_ID id = slot->GetSlotId();
    m_slots[id] = std::move(slot);
}

void CSlotManager::DetachSlot(CK_SLOT_ID slotId) {
    std::lock_guard<std::mutex> lock(m_slotsMutex);
    m_slots.erase(slotId);
}

CK_RV CSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot) {
    if (slot == nullptr) return CKR_ARGUMENTS_BAD;
    return m_queue.WaitSlot(flags, slot);
}

CK_RV CSlotManager::WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, CK_ULONG* param,
                                       void*) {
    if (slot == nullptr || event == nullptr || param == nullptr) return CKR_ARGUMENTS_BAD;
    SlotEvent e;
    CK_RV rv = m_queue.WaitEvent(flags, &e);
    if (rv != CKR_OK) return rv;
    *slot = e.slotId;
    *event = e.eventCode;
    *param = e.param;
    HM_LOG_WARN("CSlotManager::WaitForSlotEventEx() 1 returned.");
    return CKR_OK;
}

void CSlotManager::CancelWaitForSlotEvent() {
    MessageLoggerFuncInOut trace("CSlotManager_CancelWaitForSlotEvent");
    m_queue.Cancel();
}

namespace {

constexpr uint64_t kSlotTableBytes = 4096;

// A join that met a removal or a move joins again at once this often; after that it pauses
// kJoinPauseMs between rounds, as removals come in bursts, until the call's bound (JoinDeadline).
constexpr int kJoinRounds = 4;
constexpr int kJoinPauseMs = 20;
// How often a join whose rounds fail with no removal noted tries before it answers.
constexpr int kFailedRounds = 10;

// The end of the call's bound for joining the others: as long as a call waits for the token
// (CSlot's bound of a call), from the start of the caller's call (or now, outside any).
uint64_t JoinDeadline() {
    const uint64_t start = CallClock::Start() != 0 ? CallClock::Start() : CallClock::NowMs();
    return start + std::max<uint64_t>(TokenChannel::ClaimWaitForCallMs(), TokenChannel::kClaimWaitMs);
}

// Holds the shared area's lock for one short section; the table is a leaf lock. The area stays
// attached meanwhile (`use` shared).
class AreaSection {
public:
    AreaSection(CShareMemory* shm, std::shared_mutex* use)
        : m_use(*use), m_shm(shm), m_locked(shm->IsOpen() && shm->Lock() == 0) {}
    ~AreaSection() {
        if (m_locked) m_shm->Unlock();
    }
    bool Locked() const { return m_locked; }
    SlotTableView View() const {
        return SlotTableView(m_locked ? m_shm->GetData() : nullptr, static_cast<size_t>(m_shm->GetSize()));
    }
    AreaSection(const AreaSection&) = delete;
    AreaSection& operator=(const AreaSection&) = delete;

private:
    std::shared_lock<std::shared_mutex> m_use;
    CShareMemory* m_shm;
    bool m_locked;
};

}  // namespace

CK_RV CSlotManager::Initialize() {
    MessageLoggerFuncInOut trace("CSlotManager_Initialize");
    if (m_initialized) return CKR_OK;
    m_queue.Restart();
    m_joinedAtRemovals = IpcRemovalCount();
    CK_RV rv = JoinTheOthers();
    if (rv != CKR_OK) return rv;
    // Slots are built outside the global mutex: a slot's own lock is never waited for under it.
    rv = _InitSlotList();
    if (rv != CKR_OK) {
        // A removal met meanwhile: the first call joins again and takes the slots up then.
        HM_LOG_WARN("slot list not built: 0x%lx", static_cast<unsigned long>(rv));
        m_rejoinDue = true;
    }
    m_notify.SetCallback(&CSlotManager::NotifyCallback, this);
    SlotEventGuard::SetSink([this](const SlotEvent& e) {
        BroadcastSlotEvent(e.slotId, e.eventCode, e.param, e.deviceName, e.slotName, e.kind);
    });
    m_initialized = true;
    return CKR_OK;
}

CK_RV CSlotManager::JoinSharedState() {
    m_firstProcess = false;
    if (!m_globalMutex.IsOpen() && m_globalMutex.OpenOrCreate(IpcNames::Make(IpcNames::kGlobalMutex)) != 0)
        return CKR_GENERAL_ERROR;
    if (m_globalMutex.Lock() != 0) return CKR_CANT_LOCK;
    ProcessMutexHolder global(&m_globalMutex);
    if (m_notify.CProcessNotify_proc_init(IpcNames::Make(IpcNames::kProcessNotify).c_str()) != 0)
        return CKR_GENERAL_ERROR;
    // The first process resets the shared state: only when the kernel counts no other live
    // process of the user and the process table lists none in this PID namespace (a process
    // of an older build, which is not counted). The table alone never decides: a process in
    // another PID namespace cannot see the others' ids.
    if (m_alive.OpenOrCreate(IpcNames::Make(IpcNames::kProcessCount)) != 0) return CKR_GENERAL_ERROR;
    const long counted = m_alive.Count();
    int64_t live = 0;
    if (counted >= 0 && m_notify.CleanDeadProcesses(&live, counted == 0) == 0 && live == 0 && counted == 0)
        m_firstProcess = true;
    HM_LOG_INFO("CSlotManager::Initialize befor regist Current Process count %d", static_cast<int>(live));
    CK_RV rv = CKR_GENERAL_ERROR;
    if (m_alive.Join() == 0 && m_notify.Register() == 0) {
        std::unique_lock<std::shared_mutex> table(m_tableUse);
        const int attached =
            m_shm.Create(IpcNames::Make(IpcNames::kSlotManager), kSlotTableBytes, m_firstProcess);
        // The first process starts the table afresh before any thread of this one reads it.
        if (attached == 0 && m_firstProcess && m_shm.Lock() == 0) {
            ShareMemoryLockHolder area(&m_shm);
            m_shm.ResetSegment();
        }
        table.unlock();
        if (attached == 0) {
            HM_LOG_INFO("CSlotManager::Initialize after regist Process count %d",
                        static_cast<int>(m_notify.GetProcessCount()));
            rv = m_monitor.Start(&CSlotManager::_SlotEventTokenChangeCallback, this);
            // A state started afresh watches the bus itself: a watch still running in another
            // process was one of a state that went.
            if (rv == CKR_OK && m_firstProcess) m_monitor.TakeOverTheWatch();
        }
    }
    if (rv != CKR_OK) {
        // Roll back so the next call starts clean.
        m_alive.Leave(nullptr);
        m_notify.Unregister(0);
        std::unique_lock<std::shared_mutex> table(m_tableUse);
        m_shm.Close();
        return rv;
    }
    return CKR_OK;
}

bool CSlotManager::RejoinIfIpcRemoved() {
    const bool removedBefore =
        IpcRemovalCount() != m_joinedAtRemovals.load(std::memory_order_acquire);
    if (!removedBefore && !m_rejoinDue.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(m_rejoinMutex);
    const uint64_t removals = IpcRemovalCount();
    const uint64_t foreign = IpcForeignCount();
    if (!m_initialized) {
        m_joinedAtRemovals = removals;
        m_joinedAtForeign = foreign;
        return false;
    }
    // Another thread joined again since this one looked.
    if (removals == m_joinedAtRemovals.load(std::memory_order_acquire) && !m_rejoinDue) return true;
    m_joinedAtRemovals = removals;
    // Another user's object met at a key of the value in use: the user's processes move away
    // from it now (or follow a move another process made), whatever still works meanwhile.
    const bool moved = foreign != m_joinedAtForeign && UserIpcSecret::Follow(true);
    m_joinedAtForeign = foreign;
    // A set of passing use removed alone is found again by its own user, whose lock may be
    // tried again at once; only the slot segment's removal, a move, or a join that did not
    // finish part this process from the others.
    if (!moved && !m_rejoinDue) {
        std::shared_lock<std::shared_mutex> table(m_tableUse);
        if (m_shm.IsOpen() && !m_shm.IsOnRemovedSegment()) return true;
    }
    const CK_RV rv = RejoinSharedState();
    if (rv == CKR_OK) return true;
    // The next call tries again (m_rejoinDue).
    HM_LOG_ERROR("joining the other processes again failed: 0x%lx", static_cast<unsigned long>(rv));
    return false;
}

bool CSlotManager::PartedByRemovals() const {
    if (m_rejoinDue.load(std::memory_order_acquire)) return true;
    if (IpcRemovalCount() == m_joinedAtRemovals.load(std::memory_order_acquire)) return false;
    if (IpcForeignCount() != m_joinedAtForeign.load(std::memory_order_acquire)) return true;
    std::shared_lock<std::shared_mutex> table(m_tableUse);
    return !m_shm.IsOpen() || m_shm.IsOnRemovedSegment();
}

void CSlotManager::CheckSharedState() {
    bool removed = false;
    {
        std::shared_lock<std::shared_mutex> table(m_tableUse);
        removed = m_initialized && m_shm.IsOnRemovedSegment();
    }
    if (removed) NoteIpcRemoved();
    RejoinIfIpcRemoved();
}

CK_RV CSlotManager::JoinTheOthers() {
    const uint64_t deadline = JoinDeadline();
    const uint64_t removalsBefore = IpcRemovalCount();
    CK_RV rv = CKR_GENERAL_ERROR;
    for (int round = 0;; ++round) {
        const uint64_t removals = IpcRemovalCount();
        const uint64_t foreign = IpcForeignCount();
        rv = JoinSharedState();
        // The objects just joined may be those of a value the others left meanwhile. Every key
        // of the value in use is part of the join, the slot locks' included (the record lists
        // the key of every object a process of the user made under the value): another user's
        // object at one moves them all to a new value.
        const bool moved = UserIpcSecret::Follow(true);
        // A round that met no removal nor move is the answer, whatever it is, and so is one
        // that met another user's object it could not move away from (the names' keys): that
        // object stays. One that met a removal, even where each of its objects was found again,
        // may hold objects already removed under it (the process table, the slot table): it is
        // done again.
        // A round that failed is done again too, even where it noted no removal itself (an
        // object made and removed again between two of its steps, inside a burst of removals,
        // fails it without a trace): the join answers an error only where it cannot join, after
        // kFailedRounds rounds, or at the call's bound while removals come.
        const uint64_t since = rv == CKR_OK ? removals : removalsBefore;
        const bool quiet = IpcRemovalCount() == since;
        if (!moved && ((quiet && (rv == CKR_OK || round + 1 >= kFailedRounds)) ||
                       IpcForeignCount() != foreign))
            return rv;
        // What was joined belongs to the value left, or went meanwhile: let go before joining
        // again.
        LeaveSharedObjects();
        if (rv == CKR_OK) rv = CKR_GENERAL_ERROR;
        if (CallClock::NowMs() >= deadline) break;
        if (round + 1 >= kJoinRounds)
            std::this_thread::sleep_for(std::chrono::milliseconds(kJoinPauseMs));
    }
    HM_LOG_ERROR("joining the other processes met removals of the shared objects until the "
                 "call's bound: 0x%lx",
                 static_cast<unsigned long>(rv));
    return rv;
}

void CSlotManager::LeaveSharedObjects() {
    m_monitor.LeaveSharedState();
    m_notify.LeaveRemovedTable();
    m_alive.Leave(nullptr);
    m_alive.Close();
    m_globalMutex.Close();
    std::unique_lock<std::shared_mutex> table(m_tableUse);
    m_shm.Close();
}

CK_RV CSlotManager::RejoinSharedState() {
    HM_LOG_WARN("the user's shared objects were removed: joining the other processes again");
    // Done again by the next call unless it finishes.
    m_rejoinDue = true;
    m_monitor.Stop();
    // No notice of the state left is taken up from here on: one handled while the slots let go
    // would take a token up again in that state, or mark its device present in the device map
    // once it forgot the devices (and the first pass of the watch would then not report it).
    m_notify.LeaveRemovedTable();
    // Before any object is found again: the value of the keys the others moved to, or a new one
    // for all of them where another user holds an object at a key of the value in use.
    UserIpcSecret::Follow(true);
    // What the slots shared lies in the removed objects: they let go of it, and of their
    // tokens, and take the tokens up again from the new table. A slot whose lock cannot be had
    // now takes its token up at the next call that needs it.
    for (const auto& [id, slot] : GetSlotMapCopy(false)) slot->LeaveSharedState();
    LeaveSharedObjects();
    CK_RV rv = JoinTheOthers();
    if (rv == CKR_OK) rv = m_monitor.StartThread();
    if (rv != CKR_OK) return rv;
    m_monitor.WaitForFirstRun();
    rv = _InitSlotList();
    if (rv != CKR_OK) return rv;
    m_rejoinDue = false;
    TakeUpDevicesOnTheBus();
    return CKR_OK;
}

CK_SLOT_ID CSlotManager::TableSlotOf(const std::string& deviceName) {
    AreaSection area(&m_shm, &m_tableUse);
    if (!area.Locked()) return 0;
    SlotTableView table = area.View();
    for (uint32_t i = 0; i < table.Count(); ++i) {
        SlotTableRow row;
        if (table.Row(i, &row) && row.present && row.deviceName == deviceName) return row.slotId;
    }
    return 0;
}

void CSlotManager::TakeUpDevicesOnTheBus() {
    std::map<std::string, uint8_t> onBus;
    for (const auto& [device, kind] : m_slotSeams.bus ? m_slotSeams.bus() : UsbWatch::AttachedNow()) {
        if (kind != 0 && !device.empty() && device.size() <= kMaxDeviceNameBytes) onBus[device] = kind;
    }
    if (onBus.empty()) return;
    std::map<std::string, CK_SLOT_ID> listedAt;
    for (const auto& [device, kind] : onBus) listedAt[device] = TableSlotOf(device);
    // The devices the slots had (unless the table places one in another slot now), and then
    // those no slot of this process had, which the table or the device map places.
    std::vector<std::pair<CK_SLOT_ID, std::string>> marked;
    std::set<std::string> placed;
    for (const auto& [id, slot] : GetSlotMapCopy(false)) {
        std::map<std::string, uint8_t> its;
        for (const auto& [device, kind] : onBus)
            if (listedAt[device] == 0 || listedAt[device] == id) its.emplace(device, kind);
        std::lock_guard<std::mutex> init(m_slotInitMutex);
        bool taken = false;
        const std::string device = slot->TakeUpAtNextHold(its, std::string(), &taken);
        if (!device.empty()) placed.insert(device);
        if (taken) marked.emplace_back(id, device);
    }
    for (const auto& [device, kind] : onBus) {
        if (placed.count(device) != 0) continue;
        const CK_SLOT_ID listed = listedAt[device];
        const CK_SLOT_ID id = listed != 0 ? listed : m_monitor.Devices().SlotOf(device);
        // A device that no slot of this process had arrives through the watch.
        if (id == 0 || id > kMaxSlotId) continue;
        std::lock_guard<std::mutex> init(m_slotInitMutex);
        bool created = false;
        CSlot* slot = FindOrCreateSlot(id, DeviceMap::SlotName(id), &created);
        bool taken = false;
        if (slot != nullptr && !slot->TakeUpAtNextHold(onBus, device, &taken).empty() && taken)
            marked.emplace_back(id, device);
    }
    for (const auto& [id, device] : marked) {
        HM_LOG_WARN("slot %lu held no token while its device %s is on the bus: the next call "
                    "connects it",
                    static_cast<unsigned long>(id), device.c_str());
        const uint8_t kind = onBus[device];
        m_monitor.UpdateDevice(device, VZ_EVENT_TOKEN_INSERTED, id, kind);
        if (TableSlotOf(device) != 0) continue;
        // The state this process joined does not list it: recorded for the processes that join
        // after, and told to those that joined before.
        SlotEvent arrival;
        arrival.slotId = static_cast<uint32_t>(id);
        arrival.eventCode = VZ_EVENT_TOKEN_INSERTED;
        arrival.deviceName = device;
        arrival.slotName = DeviceMap::SlotName(id);
        arrival.kind = kind;
        if (UpdateTableForEvent(arrival) == CKR_OK)
            BroadcastSlotEvent(arrival.slotId, arrival.eventCode, 0, device, arrival.slotName, kind);
    }
}

CK_RV CSlotManager::_InitSlotList() {
    std::vector<SlotTableRow> rows;
    {
        if (m_globalMutex.Lock() != 0) return CKR_CANT_LOCK;
        ProcessMutexHolder global(&m_globalMutex);
        AreaSection area(&m_shm, &m_tableUse);
        if (!area.Locked()) return CKR_CANT_LOCK;
        SlotTableView table = area.View();
        if (!table.IsValid()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        const DeviceMap::Map devices = m_monitor.GetDeviceMap();
        if (!devices.empty() && m_shm.GetChangeCount() == 0) {
            for (const auto& [id, record] : devices) {
                SlotTableRow row;
                row.slotId = static_cast<uint32_t>(id);
                row.present = !record.deviceName.empty();
                row.slotName = record.slotName;
                row.deviceName = record.deviceName;
                row.deviceKind = record.kind;
                table.Upsert(row);
            }
            m_lastChangeCount = m_shm.IncChangeCount();
        }
        for (uint32_t i = 0; i < table.Count(); ++i) {
            SlotTableRow row;
            if (table.Row(i, &row) && row.slotId != 0 && row.slotId <= kMaxSlotId) rows.push_back(row);
        }
    }
    for (const auto& row : rows) {
        std::lock_guard<std::mutex> init(m_slotInitMutex);
        bool created = false;
        CSlot* slot = FindOrCreateSlot(row.slotId, row.slotName, &created);
        if (slot == nullptr) return CKR_HOST_MEMORY;
        if (created || !slot->IsTokenPresent()) slot->Initialize(row.deviceName.c_str(), row.deviceKind);
        m_monitor.UpdateDevice(row.deviceName, VZ_EVENT_TOKEN_INSERTED, row.slotId,
                               static_cast<uint8_t>(row.deviceKind));
    }
    return CKR_OK;
}

CSlot* CSlotManager::FindOrCreateSlot(CK_SLOT_ID slotId, const std::string& name, bool* created) {
    std::lock_guard<std::mutex> lock(m_slotsMutex);
    *created = false;
    auto it = m_slots.find(slotId);
    if (it != m_slots.end()) return it->second.get();
    auto slot = std::make_unique<CSlot>(slotId, name, m_firstProcess, this, m_slotSeams);
    CSlot* raw = slot.get();
    m_slots.emplace(slotId, std::move(slot));
    *created = true;
    return raw;
}

CK_RV CSlotManager::StartMonitor() { return m_monitor.StartThread(); }

void CSlotManager::StopMonitor() {
    MessageLoggerFuncInOut trace("CSlotManager_StopMonitor");
    m_monitor.Stop();
}

void CSlotManager::WaitForMonitorFirstRun() { m_monitor.WaitForFirstRun(); }

void CSlotManager::Finalize() {
    CancelWaitForSlotEvent();
    m_monitor.Stop();
    if (!m_initialized) return;
    m_notify.SetCallback(nullptr, nullptr);
    SlotEventGuard::SetSink(nullptr);
    if (m_globalMutex.Lock() == 0) {
        ProcessMutexHolder global(&m_globalMutex);
        m_notify.Unregister(0);
        long counted = -1;
        m_alive.Leave(&counted);
        int64_t live = -1;
        const bool last =
            m_notify.CleanDeadProcesses(&live, counted == 0) == 0 && live == 0 && counted == 0;
        m_notify.proc_uninit();
        if (last) m_monitor.RemoveStartMutex();
        // The mirrors do not outlive their users: the next process reads the tokens again.
        std::unique_lock<std::shared_mutex> table(m_tableUse);
        if (last && m_shm.RemoveSegmentIfAlone()) HM_LOG_INFO("last process: shared segment removed");
        m_shm.Close();
    }
    m_initialized = false;
}

void CSlotManager::RememberChangeCount() {
    std::shared_lock<std::shared_mutex> table(m_tableUse);
    m_lastChangeCount = m_shm.GetChangeCount();
}

void CSlotManager::BroadcastSlotEvent(CK_ULONG slotId, CK_ULONG event, CK_ULONG param, const std::string& text1,
                                      const std::string& text2, CK_ULONG extra) {
    SlotEvent e;
    e.slotId = static_cast<uint32_t>(slotId);
    e.eventCode = static_cast<uint32_t>(event);
    e.param = static_cast<uint32_t>(param);
    e.kind = static_cast<uint32_t>(extra);
    e.deviceName = text1;
    e.slotName = text2;
    uint8_t buffer[kSlotEventMessageBytes];
    const size_t length = BuildSlotEventMessage(e, buffer);
    if (length == 0) {
        HM_LOG_ERROR("slot event %lu of slot %lu refused", static_cast<unsigned long>(event),
                     static_cast<unsigned long>(slotId));
        return;
    }
    // Reaching some processes and not others is not the caller's failure: log only.
    if (m_notify.IsRegistered() && m_notify.Send(0, buffer, static_cast<uint32_t>(length)) != 0)
        HM_LOG_WARN("slot event %lu not sent to every process", static_cast<unsigned long>(event));
}

void CSlotManager::CacheUserPin(CK_SLOT_ID, const CK_BYTE*, CK_ULONG) {}

void CSlotManager::GetUserPin(CK_SLOT_ID, CK_BYTE*, CK_ULONG* length) {
    if (length != nullptr) *length = 0;
}

CK_ULONG CSlotManager::GetSlotDeviceKind(CK_SLOT_ID slotId) {
    AreaSection area(&m_shm, &m_tableUse);
    if (!area.Locked()) return 0;
    SlotTableView table = area.View();
    SlotTableRow row;
    const int index = table.Find(static_cast<uint32_t>(slotId));
    return index >= 0 && table.Row(static_cast<uint32_t>(index), &row) ? row.deviceKind : 0;
}

bool CSlotManager::IsSlotTableChanged() {
    std::shared_lock<std::shared_mutex> table(m_tableUse);
    return m_shm.IsOpen() && m_shm.GetChangeCount() != m_lastChangeCount;
}

CK_RV CSlotManager::SyncSlotsFromTable(bool) {
    if (!IsSlotTableChanged()) return CKR_OK;
    std::vector<SlotTableRow> rows;
    {
        AreaSection area(&m_shm, &m_tableUse);
        if (!area.Locked()) return CKR_CANT_LOCK;
        SlotTableView table = area.View();
        for (uint32_t i = 0; i < table.Count(); ++i) {
            SlotTableRow row;
            if (table.Row(i, &row) && row.slotId != 0 && row.slotId <= kMaxSlotId) rows.push_back(row);
        }
        m_lastChangeCount = m_shm.GetChangeCount();
    }
    // Slots live as long as the manager: only missing ones are made. A token the table holds
    // and the slot lacks arrived while this process could not hear of it (its notice went
    // out before the process listened): it is taken up here.
    for (const auto& row : rows) {
        std::lock_guard<std::mutex> init(m_slotInitMutex);
        bool created = false;
        CSlot* slot = FindOrCreateSlot(row.slotId, row.slotName, &created);
        if (slot == nullptr) continue;
        const bool missed = row.present && !row.deviceName.empty() && !slot->IsTokenPresent();
        if (!created && !missed) continue;
        slot->Initialize(row.deviceName.c_str(), row.deviceKind);
        if (row.present) {
            m_monitor.UpdateDevice(row.deviceName, VZ_EVENT_TOKEN_INSERTED, row.slotId,
                                   static_cast<uint8_t>(row.deviceKind));
        }
    }
    return CKR_OK;
}

void CSlotManager::PreLoadAllData() {
    for (const auto& [id, slot] : GetSlotMapCopy(false)) {
        if (slot->Lock() != CKR_OK) continue;
        SlotLockHolder holder(slot);
        if (slot->IsTokenPresent()) slot->CheckUpdate();
    }
}

void CSlotManager::ReplayFirstSlotEvent(CK_ULONG eventCode) {
    const auto slots = GetSlotMapCopy(false);
    if (slots.empty()) return;
    CSlot* slot = slots.begin()->second;
    if (slot->GetToken() == nullptr) return;
    SlotEvent event;
    event.slotId = static_cast<uint32_t>(slot->GetSlotId());
    event.eventCode = static_cast<uint32_t>(eventCode);
    event.deviceName = slot->GetToken()->GetName();
    event.slotName = slot->GetName();
    event.kind = static_cast<uint32_t>(GetSlotDeviceKind(slot->GetSlotId()));
    OnTokenChange(event);
}

void CSlotManager::ClearUserPin(CK_SLOT_ID slotId) {
    AreaSection area(&m_shm, &m_tableUse);
    if (!area.Locked()) return;
    area.View().ClearPin(static_cast<uint32_t>(slotId));
}

HandleMark CSlotManager::RaiseHandleMark(CK_SLOT_ID slotId, bool privateRange,
                                         const HandleMark& seen) {
    AreaSection area(&m_shm, &m_tableUse);
    if (!area.Locked() || slotId > kMaxSlotId || seen.mark > 0xFFFF) return HandleMark{};
    return area.View().RaiseHandleMark(static_cast<uint32_t>(slotId), privateRange, seen);
}

long CSlotManager::_SlotEventTokenChangeCallback(void* manager, SlotEvent* event) {
    if (!HM_CHECK(nullptr != manager) || event == nullptr) return CKR_ARGUMENTS_BAD;
    return static_cast<CSlotManager*>(manager)->OnTokenChange(*event);
}

CK_RV CSlotManager::OnTokenChange(const SlotEvent& event) {
    MessageLoggerFuncInOut trace("_SlotEventTokenChangeCallback");
    m_firstProcess = true;
    if (event.slotId == 0 || event.slotId > kMaxSlotId) return CKR_SLOT_ID_INVALID;
    if (event.eventCode == VZ_EVENT_TOKEN_INSERTED) {
        std::lock_guard<std::mutex> init(m_slotInitMutex);
        bool created = false;
        CSlot* slot = FindOrCreateSlot(event.slotId, event.slotName, &created);
        if (slot == nullptr) return CKR_HOST_MEMORY;
        if (!created && slot->IsTokenPresent()) {
            HM_LOG_INFO("_SlotEventTokenChangeCallback,pSlot->IsTokenPresent() SlotID[0x%08X]", event.slotId);
            return CKR_OK;
        }
        if (!created) slot->Reset(event.slotId, event.slotName, true);
        CK_RV rv = slot->Initialize(event.deviceName.c_str(), event.kind);
        // Under the slot's lock only: without it (its set just found again) the store opens the
        // area when it first needs it, and the token stays.
        if (rv == CKR_OK && slot->Lock() == CKR_OK) {
            SlotLockHolder holder(slot);
            // The store is read under the lock: another thread may have let the token go while
            // this one waited for it (a removal from another process, a join again), and
            // nothing is announced of it then.
            if (!slot->IsTokenPresent()) {
                HM_LOG_WARN("slot %u: the arrival of %s was let go while it waited for the slot",
                            event.slotId, event.deviceName.c_str());
                return CKR_TOKEN_NOT_PRESENT;
            }
            if (CStoreBase* store = slot->GetStore()) rv = store->OpenPrivateSegment();
        }
        if (rv != CKR_OK && slot->IsTokenValid()) {
            HM_LOG_WARN("slot %u: the arrival of %s was not taken up: 0x%lX", event.slotId,
                        event.deviceName.c_str(), static_cast<unsigned long>(rv));
            slot->_Clear(false);
            return rv;
        }
    } else if (CSlot* slot = GetSlot(event.slotId)) {
        if (slot->OnSlotEvent(event) == CKR_TOKEN_NOT_RECOGNIZED) return CKR_TOKEN_NOT_RECOGNIZED;
    }
    CK_RV rv = UpdateTableForEvent(event);
    if (rv != CKR_OK) {
        HM_LOG_WARN("slot %u: event 0x%X of %s not recorded in the slot table: 0x%lX",
                    event.slotId, event.eventCode, event.deviceName.c_str(),
                    static_cast<unsigned long>(rv));
        return rv;
    }
    m_queue.PushSlot(event.slotId);
    m_queue.PushEvent(event);
    BroadcastSlotEvent(event.slotId, event.eventCode, 0, event.deviceName, event.slotName, event.kind);
    return CKR_OK;
}

CK_RV CSlotManager::UpdateTableForEvent(const SlotEvent& event) {
    bool clearSlot = false;
    {
        AreaSection area(&m_shm, &m_tableUse);
        if (!area.Locked()) return CKR_CANT_LOCK;
        SlotTableView table = area.View();
        if (!table.IsValid()) return CKR_ARGUMENTS_BAD;
        if (event.eventCode == VZ_EVENT_TOKEN_INSERTED) {
            SlotTableRow row;
            row.slotId = event.slotId;
            row.present = true;
            row.slotName = event.slotName;
            row.deviceName = event.deviceName;
            row.deviceKind = event.kind;
            if (!table.Upsert(row)) HM_LOG_WARN("slot table full: slot %u not recorded", event.slotId);
            m_lastChangeCount = m_shm.IncChangeCount();
        } else if (event.eventCode == VZ_EVENT_TOKEN_REMOVED) {
            if (table.MarkRemoved(event.slotId)) {
                m_lastChangeCount = m_shm.IncChangeCount();
                clearSlot = true;
            } else {
                HM_LOG_INFO("pItems.tokenpresent = %d", 0);
            }
        }
    }
    // The slot's work runs under the slot lock alone, after the table section.
    if (clearSlot) {
        if (CSlot* slot = GetSlot(event.slotId)) slot->_Clear(true);
    }
    return CKR_OK;
}

void CSlotManager::NotifyCallback(void* manager, void* payload) {
    if (!HM_CHECK(nullptr != manager) || payload == nullptr) return;
    // The receive buffer holds kMaxPayload bytes, zero past the payload.
    static_cast<CSlotManager*>(manager)->OnNotify(static_cast<const uint8_t*>(payload),
                                                  CProcessNotify::kMaxPayload);
}

void CSlotManager::OnNotify(const uint8_t* payload, size_t length) {
    MessageLoggerFuncInOut trace("NotifyCallback");
    SlotEvent event;
    if (!ParseSlotEventMessage(payload, length, &event)) {
        HM_LOG_WARN("malformed slot event dropped");
        return;
    }
    HM_LOG_INFO("slotEvent type = %x", event.eventCode);
    CSlot* slot = GetSlot(event.slotId);
    if (event.eventCode == VZ_EVENT_TOKEN_INSERTED) {
        std::lock_guard<std::mutex> init(m_slotInitMutex);
        if (slot != nullptr && slot->IsTokenPresent()) return;
        if (slot == nullptr && event.deviceName.empty()) return;
        bool created = false;
        slot = FindOrCreateSlot(event.slotId, event.slotName, &created);
        if (slot == nullptr) return;
        if (!created) slot->Reset(event.slotId, event.slotName, m_firstProcess);
        // As on the monitor's side: a token this process cannot use is still an arrival its
        // waiters hear of; only a failure with a usable token drops the event.
        if (slot->Initialize(event.deviceName.c_str(), event.kind) != CKR_OK && slot->IsTokenValid()) {
            slot->_Clear(false);
            return;
        }
        RememberChangeCount();
    }
    if (slot == nullptr) {
        HM_LOG_INFO("NotifyCallback return 1");
        m_queue.Nudge();
        return;
    }
    slot->OnSlotEvent(event);
    if (event.eventCode == VZ_EVENT_TOKEN_INSERTED || event.eventCode == VZ_EVENT_TOKEN_REMOVED)
        m_monitor.UpdateDevice(event.deviceName, event.eventCode, event.slotId, static_cast<uint8_t>(event.kind));
    m_queue.PushEvent(event);
    if (event.eventCode == VZ_EVENT_TOKEN_INSERTED || event.eventCode == VZ_EVENT_TOKEN_REMOVED)
        m_queue.PushSlot(event.slotId);
    // A receiver only detaches: the watching process frees the shared segments.
    if (event.eventCode == VZ_EVENT_TOKEN_REMOVED) slot->_Clear(true, false);
    HM_LOG_INFO("NotifyCallback return 2");
}
