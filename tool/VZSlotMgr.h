// The tool's table of known slots and its slot-event thread. The thread only waits for the
// module's slot events and queues messages to the GUI thread; the table and every
// delegate call live on the GUI thread.
#pragma once

#include <QObject>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "tool/VZMgrCPKCS11.h"
#include "tool/VZSlot.h"

namespace hm {

// What the window learns from the slot manager (GUI thread).
class SlotEventSink {
public:
    virtual ~SlotEventSink() = default;
    virtual void insertSlot(VZSlot* slot) = 0;
    // `slot` is null when the slot was not in the table.
    virtual void removeSlot(CK_SLOT_ID id, VZSlot* slot) = 0;
};

class VZSlotMgr : public QObject {
    Q_OBJECT
public:
    enum class Message { None, Add, Del };

    VZSlotMgr(VZMgrCPKCS11* module, SlotEventSink* sink, QObject* parent = nullptr);
    ~VZSlotMgr() override;

    // Starts the slot-event thread once; false when the module refuses C_Initialize.
    bool startMonitor();
    // Stop flag, C_Finalize (which ends the thread's wait), then join. Idempotent.
    void stopMonitor();

    VZSlot* getSlot(CK_SLOT_ID id);
    // One message from the thread, handled on the GUI thread.
    void slotMgr(CK_SLOT_ID id, Message type);

private:
    void monitorThread();
    void firstFindSlot();
    void post(CK_SLOT_ID id, Message type);
    bool tokenInserted(CK_SLOT_ID id);
    bool tokenRemoved(CK_SLOT_ID id);

    VZMgrCPKCS11* m_module;
    SlotEventSink* m_sink;
    std::map<CK_SLOT_ID, std::unique_ptr<VZSlot>> m_slotsDict;
    std::thread m_monitorThread;
    std::atomic<bool> m_bNeedStopMonitor{false};
    bool m_stopped = false;
    bool m_holdsReference = false;  // startMonitor's C_Initialize, given back at stopMonitor
};

}  // namespace hm
