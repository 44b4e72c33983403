// The module's configuration record: every path, IPC name, device id, product text and
// built-in value of the module, in one place. There is no configuration file; every value is a
// build setting (the HM_CFG_* CMake cache variables of cmake/HmConfig.cmake), compiled into the
// one record runtime/ModuleConfig.cpp defines. Values that act as keys or passwords live here
// and nowhere else. The virtual token's own secrets are not part of it (vtoken/card/).
// A new value gets its field here, its hm_cfg_setting() in cmake/HmConfig.cmake and its line in
// runtime/ModuleConfig.cpp.
#pragma once

#include <cstdint>

struct ModuleConfig {
    // ---- runtime support -------------------------------------------------------------
    const char* ipcGuid;
    const char* logFile;
    // Size past which the log file is renamed to its name + ".1" and a new one started.
    uint64_t logMaxBytes;
    const char* fifoFolder;
    // The user's own folder, relative to the account's home folder: it keeps the random value
    // that keys the user's System V objects, and the FIFOs and the tool's lock file when no
    // better place exists.
    const char* userFolder;

    // ---- USB device and token transport ---------------------------------------------
    uint16_t usbVendorId;
    uint16_t usbProductId;
    // Key-exchange public key (RSA-1024): the modulus and the exponent, big-endian.
    uint8_t keyExchangeModulus[128];
    uint8_t keyExchangeExponent[4];
    // Pause after re-enumerating a device before it is searched for again (ms).
    uint32_t replugWaitMs;

    // ---- token commands and prompts -------------------------------------------------
    // Language id passed to every dialog.
    uint64_t dialogLanguageId;
    // 8-byte DES key of the MAC on the MF-parameter command; the token holds the same key.
    uint8_t mfParamMacKey[8];
    // Three-key 3DES key under which the external prompt app enciphers its replies.
    uint8_t promptReplyKey[24];
    // Old PIN the prompt app's change-PIN path sends with its new PIN.
    const char* promptChangeOldPin;
    // Reply FIFO of the prompt app (slot id) and the FIFO that takes the close message.
    const char* promptReplyFifoFormat;
    const char* promptCloseFifo;
    // App paths of the prompt app's command lines.
    const char* promptAppToolPath;
    const char* promptAppPath;

    // ---- PKCS#11 interface ------------------------------------------------------------
    const char* manufacturerId;
    const char* libraryDescription;
    // Where the client programs load the module from; HOLLOWMERE_MODULE overrides it.
    const char* modulePath;
    // The program that stands in for the prompt app on both app paths (unless the launch table
    // already maps them); empty: no prompt app, so a PIN command that needs it fails at once.
    const char* promptAppProgram;
    // How long a PIN command waits for the prompt app's reply (ms).
    uint64_t promptReplyTimeoutMs;

    // ---- token store ------------------------------------------------------------------
    const char* storeModelText;
    uint32_t storeRecordReserved;
    uint8_t storeUserPinReset[16];
    // PIN value (11 bytes hex) with which C_Login asks for the PIN in the PIN dialog (shared with the signing API): 01 08, eight ASCII digits, 00.
    uint8_t loginPromptValue[11];
    // Shortest user PIN C_SetPIN accepts.
    uint64_t userPinMinLen;
    // Longest user PIN C_SetPIN accepts.
    uint64_t userPinMaxLen;
    // Shortest security-officer PIN C_SetPIN accepts.
    uint64_t soPinMinLen;
    // Longest security-officer PIN C_SetPIN accepts.
    uint64_t soPinMaxLen;
};

// The record in force for this build.
const ModuleConfig& GetModuleConfig();
