#include "slot/CMonitor.h"

CMonitor::CMonitor() = default;
CMonitor::~CMonitor() { Stop(); }
unsigned long CMonitor::Start(Callback callback, void* context) {
    m_callback = callback;
    m_context = context;
    m_devices.Seed();
    return 0;
}
unsigned long CMonitor::StartThread() { return 0; }
void CMonitor::Stop() {}
void CMonitor::RemoveStartMutex() {}
void CMonitor::WaitForFirstRun() {}
