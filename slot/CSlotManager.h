// The slot list of the process: joins the processes' shared slot state (global mutex,
// process notification, shared slot table), owns the device monitor, keeps one CSlot per slot
// id until it is destroyed, and queues slot events for the waits.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "runtime/ProcessCount.h"
#include "runtime/ProcessMutex.h"
#include "runtime/ProcessNotify.h"
#include "runtime/ShareMemory.h"
#include "runtime/pkcs11.h"
#include "slot/CMonitor.h"
#include "slot/CSlot.h"
#include "slot/SlotEventQueue.h"
#include "slot/SlotHost.h"
#include "slot/SlotSeams.h"

class CSlotManager : public SlotHost {
public:
    // seams: given to every slot the manager makes (empty members: the production ones).
    explicit CSlotManager(SlotSeams seams = {});
    virtual ~CSlotManager();
    CSlotManager(const CSlotManager&) = delete;
    CSlotManager& operator=(const CSlotManager&) = delete;

    // ---- lifecycle (the environment calls these) -------------------------------------------
    // Joins the shared slot state; a failure rolls back so a later call can succeed. Calling
    // it again after Finalize starts a new wait generation.
    CK_RV Initialize();
    CK_RV StartMonitor();
    void StopMonitor();
    // Waits until the watching process finished its first pass (C_Initialize).
    void WaitForMonitorFirstRun();
    // Leaves the shared state: cancel waits, stop the monitor, unregister; slots stay.
    void Finalize();
    bool IsInitialized() const { return m_initialized; }
    // When this process found its shared slot segment removed under it (the user's System V
    // objects removed while it runs), or another user's object at a key of the value in use, or
    // its last join did not finish, joins the other processes again as a newcomer would (moving
    // them away from that object) and takes up the tokens afresh (a token's old sessions end);
    // after a join again, each device on the bus is taken up by its slot (TakeUpDevicesOnTheBus).
    // Otherwise it costs no system call. True when the caller should try
    // again: this call or another thread's joined again, or the sets found removed since the
    // last look were found again (the others still share the slot segment).
    bool RejoinIfIpcRemoved();
    // For a call whose locks met removals and went on (each found its set again): true where
    // what was removed since this process last joined or looked parts it from the others (its
    // shared slot segment removed, another user's object met, or a join again due), so that
    // the call lets go and joins again (RejoinIfIpcRemoved) before it does anything more. No
    // system call while nothing was removed; otherwise one.
    bool PartedByRemovals() const;
    // For C_Initialize: looks whether the shared slot segment is still the others' (one
    // system call) and joins again where it is not.
    void CheckSharedState();

    // ---- slots ----------------------------------------------------------------------------
    // The slot of that id, or null. A slot once made lives until the manager is destroyed.
    CSlot* GetSlot(CK_SLOT_ID slotId) const override;
    CSlot* GetSlotByName(const std::string& name) const;
    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slotList, CK_ULONG* count);
    std::map<CK_SLOT_ID, CSlot*> GetSlotMapCopy(bool tokenPresent) const;
    CShareMemory* GetShareMemory() { return &m_shm; }
    void RememberChangeCount();

    // ---- events ---------------------------------------------------------------------------
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot);
    CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, CK_ULONG* param,
                             void* reserved);
    void CancelWaitForSlotEvent();
    // Sends one event to every other registered process; failures are logged, not returned.
    void BroadcastSlotEvent(CK_ULONG slotId, CK_ULONG event, CK_ULONG param, const std::string& text1,
                            const std::string& text2, CK_ULONG extra);
    // No PIN is ever kept in the shared table: CacheUserPin writes nothing and GetUserPin
    // reports length 0 (the buffer is left alone); ClearUserPin zeroes the PIN bytes an older
    // writer may have left.
    void CacheUserPin(CK_SLOT_ID slotId, const CK_BYTE* pin, CK_ULONG length);
    void GetUserPin(CK_SLOT_ID slotId, CK_BYTE* out, CK_ULONG* length);
    void ClearUserPin(CK_SLOT_ID slotId) override;
    HandleMark RaiseHandleMark(CK_SLOT_ID slotId, bool privateRange,
                               const HandleMark& seen) override;
    // The device kind in the slot's table entry, 0 when none.
    CK_ULONG GetSlotDeviceKind(CK_SLOT_ID slotId);
    bool IsSlotTableChanged();
    // Adds the slots the table has and this process lacks, and takes up the tokens the table
    // holds that this process's slots lack; existing slots are kept.
    CK_RV SyncSlotsFromTable(bool unused = false);
    // Brings every present slot's objects up to date.
    void PreLoadAllData();
    // Feeds the first slot with a token to the token-change callback with this code.
    void ReplayFirstSlotEvent(CK_ULONG eventCode);

    // The monitor's callback and the notifier's receive callback.
    static long _SlotEventTokenChangeCallback(void* manager, SlotEvent* event);
    static void NotifyCallback(void* manager, void* payload);
    // Receive path with the payload length known.
    void OnNotify(const uint8_t* payload, size_t length);

    // ---- test seam ------------------------------------------------------------------------
    // Set-up: takes the slot; a slot of the same id is replaced (object tests).
    void AttachSlot(std::unique_ptr<CSlot> slot);
    void DetachSlot(CK_SLOT_ID slotId);
    CMonitor& GetMonitor() { return m_monitor; }
    SlotEventQueue& GetQueue() { return m_queue; }

private:
    CK_RV _InitSlotList();
    CK_RV JoinSharedState();
    // Joins the others on the value of the keys they use: where the join meets its objects
    // removed, or another user's object at a key it needs, or the others moved meanwhile, it
    // follows them (UserIpcSecret::Follow) and joins again.
    CK_RV JoinTheOthers();
    // Forgets the shared objects joined (removed, or of a value the others left); a mark on a
    // count that is still there goes back.
    void LeaveSharedObjects();
    CK_RV RejoinSharedState();
    // For a process that joined the others again: the notices of a token's arrival may have
    // gone to the state it left, or come while it let go of its tokens, and the state it joins
    // may not list the token yet. So it looks at the bus itself: a device there whose slot (as
    // the table or this process's device map places it) holds no token is listed by the slot
    // from now on and connected at the next call that needs it, and recorded in the table for
    // the others where the table lacks it. Under m_rejoinMutex.
    void TakeUpDevicesOnTheBus();
    // The slot the table gives the present device, 0 when none.
    CK_SLOT_ID TableSlotOf(const std::string& deviceName);
    CSlot* FindOrCreateSlot(CK_SLOT_ID slotId, const std::string& name, bool* created);
    CK_RV OnTokenChange(const SlotEvent& event);
    CK_RV UpdateTableForEvent(const SlotEvent& event);

    // A leaf: nothing is waited for under it (p11/VZCSP11Env.h has the module's lock order).
    mutable std::mutex m_slotsMutex;
    // Taken around "is the token there yet, else initialise the slot" by the threads that
    // take up an arriving token (C_Initialize, the monitor, the broadcast receiver): the one
    // that comes second finds the token there and leaves the slot alone. It comes before a
    // slot's locks (the slot is initialised under it) and is never taken under one.
    std::mutex m_slotInitMutex;
    std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> m_slots;
    CMonitor m_monitor;
    SlotEventQueue m_queue;
    CShareMemory m_shm;
    // Shared by every use of the slot table's area, exclusive while the area is let go or
    // attached (a join again): no thread reads a segment being let go.
    mutable std::shared_mutex m_tableUse;
    // Written by the caller's thread and the notice thread.
    std::atomic<uint32_t> m_lastChangeCount{0};
    CProcessNotify m_notify;
    CProcessMutex m_globalMutex;
    // This process's mark among the user's live processes: the kernel takes it back when the
    // process ends, in whatever PID or mount namespace it ran.
    CProcessCount m_alive;
    const SlotSeams m_slotSeams;
    // The count of removals found (IpcRemoval.h) when this process last joined or looked.
    std::atomic<uint64_t> m_joinedAtRemovals{0};
    // The count of other users' objects met (IpcRemoval.h) when it last looked; written under
    // m_rejoinMutex.
    std::atomic<uint64_t> m_joinedAtForeign{0};
    // The last join again, or the first join's taking up of the slots, did not finish: the next
    // call joins again, whatever became of the slot segment meanwhile.
    std::atomic<bool> m_rejoinDue{false};
    // One join again at a time; taken before any slot lock.
    std::mutex m_rejoinMutex;
    // Written by the watch's thread at an arrival, read by the notices' thread.
    std::atomic<bool> m_firstProcess{false};
    bool m_initialized = false;
    bool m_monitorStarted = false;
};
