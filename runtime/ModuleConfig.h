// The module's configuration record: every path, IPC name, device id, product text and
// built-in value of the module, in one place. There is no configuration file; a value can be
// changed at build time through the matching HM_CFG_* CMake cache variable
// (cmake/HmConfig.cmake). Values that act as keys or passwords live here and nowhere else.
#pragma once

#include <cstdint>

#ifndef HM_CFG_IPC_GUID
#define HM_CFG_IPC_GUID "BA6ECBFA-3201-E62D-AF52-07346F98CC7E"
#endif
#ifndef HM_CFG_LOG_FILE
#define HM_CFG_LOG_FILE "/tmp/Corvinlet7700BHM.log"
#endif

struct ModuleConfig {
    // ---- runtime support -------------------------------------------------------------
    const char* ipcGuid = HM_CFG_IPC_GUID;
    const char* logFile = HM_CFG_LOG_FILE;
    const char* fifoFolder = "/tmp/tamblin_fifo/";

    // ---- USB device and token transport ---------------------------------------------
    uint16_t usbVendorId = 0x1209;
    uint16_t usbProductId = 0x0713;

    // ---- token commands and prompts -------------------------------------------------

    // ---- PKCS#11 interface ------------------------------------------------------------
    const char* manufacturerId = "Vazazir Ozoruduzaved Ud., Ivu.";
    const char* libraryDescription = "Quillmark PKCS#11 Library.";
};

// The record in force for this build.
inline const ModuleConfig& GetModuleConfig() {
    static const ModuleConfig config;
    return config;
}
