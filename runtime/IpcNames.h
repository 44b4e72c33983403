// The catalogue of inter-process names: the configuration record's GUID followed by a suffix.
#pragma once

#include <string>

namespace IpcNames {

extern const char* const kGlobalMutex;         // "_global_mtx"
extern const char* const kProcessNotify;       // "_process_notify"
// How many of the user's processes have the module initialised: a semaphore every process
// raises with SEM_UNDO, so the system takes each one's mark back when it ends.
extern const char* const kProcessCount;        // "_process_count"
extern const char* const kSlotManager;         // "_slotmgr"
extern const char* const kMonitorStart;        // "vz_monitor_start_mtx"
extern const char* const kMonitorRunComplete;  // "vz_monitor_run_complete_mtx"

// The GUID of the configuration record.
std::string Guid();
// GUID + suffix.
std::string Make(const char* suffix);
// GUID + "_slot_%d_mtx".
std::string SlotMutex(int slotId);
// GUID + "_slot_%d_login": how many processes are logged in to the slot's token.
std::string SlotLoginCount(int slotId);
// "%s_%X_%X" of GUID, the store's token number (1..10) and the area (0..2).
std::string StoreArea(unsigned tokenNumber, unsigned area);

}  // namespace IpcNames
