#include "slot/CSlotManager.h"

#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "slot/SharedSlotTable.h"

CSlotManager::CSlotManager() = default;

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

CK_RV CSlotManager::Initialize() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSlotManager::StartMonitor() { return CKR_FUNCTION_NOT_SUPPORTED; }
void CSlotManager::StopMonitor() {}
void CSlotManager::WaitForMonitorFirstRun() {}
void CSlotManager::Finalize() {}
void CSlotManager::RememberChangeCount() {}
void CSlotManager::BroadcastSlotEvent(CK_ULONG, CK_ULONG, CK_ULONG, const std::string&, const std::string&,
                                      CK_ULONG) {}
void CSlotManager::ClearUserPin(CK_SLOT_ID) {}
long CSlotManager::_SlotEventTokenChangeCallback(void*, SlotEvent*) { return CKR_OK; }
void CSlotManager::NotifyCallback(void*, void*) {}
void CSlotManager::OnNotify(const uint8_t*, size_t) {}
