/*
 * Builds each inter-process name by putting a suffix or a formatted tail after the configuration's
 * GUID, which every call reads again.
 */
#include "runtime/IpcNames.h"

#include <cstdio>

#include "runtime/ModuleConfig.h"

namespace IpcNames {

const char* const kGlobalMutex = "_global_mtx";
const char* const kProcessNotify = "_process_notify";
const char* const kProcessCount = "_process_count";
const char* const kSlotManager = "_slotmgr";
const char* const kMonitorStart = "vz_monitor_start_mtx";
const char* const kMonitorRunComplete = "vz_monitor_run_complete_mtx";

std::string Guid() { return GetModuleConfig().ipcGuid; }

// A null suffix gives the GUID alone.
std::string Make(const char* suffix) { return Guid() + (suffix != nullptr ? suffix : ""); }

std::string SlotMutex(int slotId) { return Guid() + "_slot_" + std::to_string(slotId) + "_mtx"; }

std::string SlotLoginCount(int slotId) {
    return Guid() + "_slot_" + std::to_string(slotId) + "_login";
}

std::string StoreArea(unsigned tokenNumber, unsigned area) {
    char text[160];
    // The numbers are printed in uppercase hex, so token 10, area 2 gives "<GUID>_A_2".
    snprintf(text, sizeof(text), "%s_%X_%X", Guid().c_str(), tokenNumber, area);
    return text;
}

}  // namespace IpcNames
