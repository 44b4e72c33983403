/*
 * Keeps the table of slots up to date from the module's slot events. startMonitor initializes the
 * module and starts a thread that first scans the slots and then blocks on event waits. Each
 * finding is posted as a Message, and slotMgr applies it to m_slotsDict and tells the sink.
 * stopMonitor is the only way out: it raises the stop flags and finalizes the module to break the
 * blocking wait, then joins and empties the table.
 */
#include "tool/VZSlotMgr.h"

#include <vector>

#include "rodezoz/QueuedCall.h"
#include "tool/ToolLog.h"

namespace hm {

VZSlotMgr::VZSlotMgr(VZMgrCPKCS11* module, SlotEventSink* sink, QObject* parent)
    : QObject(parent), m_module(module), m_sink(sink) {}

VZSlotMgr::~VZSlotMgr() { stopMonitor(); }

bool VZSlotMgr::startMonitor() {
    // One start per object: a second call, or a call after stopMonitor, returns false.
    if (m_monitorThread.joinable() || m_stopped) return false;
    CK_FUNCTION_LIST* f = m_module->GetP11Func();
    const CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
    // The module counts every C_Initialize, the repeated one too: stopMonitor gives it back.
    m_holdsReference = true;
    m_bNeedStopMonitor = false;
    m_monitorThread = std::thread([this] { monitorThread(); });
    return true;
}

void VZSlotMgr::stopMonitor() {
    if (m_stopped) return;
    m_stopped = true;
    m_bNeedStopMonitor = true;
    // The wait ends only when the module's last reference goes: ours, then the loader's.
    if (m_holdsReference) m_module->GetP11Func()->C_Finalize(nullptr);
    m_holdsReference = false;
    // The loader's reference is released even when startMonitor never ran or failed.
    m_module->Finalize();
    if (m_monitorThread.joinable()) m_monitorThread.join();
    // The slot objects' sessions died with C_Finalize.
    m_slotsDict.clear();
}

void VZSlotMgr::post(CK_SLOT_ID id, Message type) {
    // The message is queued so that slotMgr, and with it the table and the sink, run on the GUI
    // thread rather than on the monitor thread.
    rodezoz::QueueCall(this, [this, id, type] { slotMgr(id, type); });
}

void VZSlotMgr::monitorThread() {
    _AUX_FUNC_LIST* aux = m_module->GetP11AuxFunc();
    if (aux == nullptr || aux->E_WaitForSlotEventEx == nullptr) return;
    CK_SLOT_ID slot = 0;
    CK_ULONG event = 0, param = 0;
    // One non-blocking wait before the scan starts the module's event list, so a token
    // plugged in between the scan and the first blocking wait is not lost.
    if (aux->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &param, nullptr) == CKR_OK)
        post(slot, event == 1 ? Message::Add : event == 2 ? Message::Del : Message::None);
    firstFindSlot();
    while (!m_bNeedStopMonitor) {
        const CK_RV rv = aux->E_WaitForSlotEventEx(0, &slot, &event, &param, nullptr);
        if (rv != CKR_OK) {
            // While stopping, a failed wait is expected because C_Finalize ended it, so only
            // unexpected failures are logged.
            if (!m_bNeedStopMonitor) ToolLog("waiting for slot events failed: 0x%lx", rv);
            break;
        }
        if (event == 1) post(slot, Message::Add);
        else if (event == 2) post(slot, Message::Del);
    }
}

void VZSlotMgr::firstFindSlot() {
    CK_FUNCTION_LIST* f = m_module->GetP11Func();
    CK_ULONG count = 0;
    // Two-call protocol: the first call asks only for the count. With CK_TRUE, only slots holding
    // a token are listed.
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return;
    std::vector<CK_SLOT_ID> ids(count);
    if (f->C_GetSlotList(CK_TRUE, ids.data(), &count) != CKR_OK || count == 0) return;
    // The second call may report fewer slots than the first; only the ids it filled are kept.
    ids.resize(std::min<size_t>(count, ids.size()));
    for (CK_SLOT_ID id : ids) {
        CK_SLOT_INFO info{};
        // A slot whose information cannot be read ends the scan; slots already posted stay posted.
        if (f->C_GetSlotInfo(id, &info) != CKR_OK) return;
        post(id, (info.flags & CKF_TOKEN_PRESENT) ? Message::Add : Message::Del);
    }
}

VZSlot* VZSlotMgr::getSlot(CK_SLOT_ID id) {
    auto it = m_slotsDict.find(id);
    return it == m_slotsDict.end() ? nullptr : it->second.get();
}

bool VZSlotMgr::tokenInserted(CK_SLOT_ID id) {
    // A slot already in the table is kept as it is, and slotMgr still reports it to the sink.
    if (m_slotsDict.count(id)) return false;
    CK_SLOT_INFO info{};
    if (m_module->GetP11Func()->C_GetSlotInfo(id, &info) != CKR_OK) return false;
    auto slot = std::make_unique<VZSlot>(m_module->GetP11Func());
    slot->setSlotId(id);
    m_slotsDict[id] = std::move(slot);
    return true;
}

bool VZSlotMgr::tokenRemoved(CK_SLOT_ID id) { return m_slotsDict.erase(id) > 0; }

void VZSlotMgr::slotMgr(CK_SLOT_ID id, Message type) {
    // Messages still queued when stopMonitor has run are dropped, because the table is already
    // empty by then.
    if (m_stopped) return;
    if (type == Message::Add) {
        tokenInserted(id);
        if (VZSlot* slot = getSlot(id)) m_sink->insertSlot(slot);
    } else if (type == Message::Del) {
        // The sink is told before the erase, so it still receives the slot object. The object is
        // destroyed right after, closing its session.
        m_sink->removeSlot(id, getSlot(id));
        tokenRemoved(id);
    }
}

}  // namespace hm
