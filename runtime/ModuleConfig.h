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
    // Language id passed to every dialog.
    uint64_t dialogLanguageId = 2052;
    // 8-byte DES key of the MAC on the MF-parameter command; the token holds the same key.
    uint8_t mfParamMacKey[8] = {0x4D, 0x46, 0x50, 0x61, 0x72, 0x61, 0x6D, 0x31};
    // Three-key 3DES key under which the external prompt app enciphers its replies.
    uint8_t promptReplyKey[24] = {0x51, 0x4D, 0x37, 0x37, 0x30, 0x30, 0x48, 0x4D, 0x39, 0x33, 0x36, 0x36,
                                  0x32, 0x50, 0x72, 0x6F, 0x6D, 0x70, 0x74, 0x4B, 0x65, 0x79, 0x30, 0x31};
    // Old PIN the prompt app's change-PIN path sends with its new PIN.
    const char* promptChangeOldPin = "61940285";
    // Reply FIFO of the prompt app (slot id) and the FIFO that takes the close message.
    const char* promptReplyFifoFormat = "/tmp/C7700HM93662_%d";
    const char* promptCloseFifo = "/tmp/C7700HM93662";
    // App paths of the prompt app's command lines.
    const char* promptAppToolPath = "/Applications/HollowmereTool.app/Contents/Resources/Didizirad.app";
    const char* promptAppPath = "/Applications/Didizirad.app";
    // Virtual token: factory user PIN and its retry limit.
    const char* vtokenDefaultUserPin = "730518";
    uint8_t vtokenPinMaxTries = 6;
    // Virtual token: primes of its RSA-1024 auth key (PIN encryption), public exponent 65537.
    // A test key: the virtual token is not a security boundary.
    const char* vtokenAuthKeyP =
        "FDEA65CC0AABBFCBB043C9053E0747947CF59F2FE8E10D66FCCA232AEDF93AC86322EC4EFD4FCC3D23D13CF7C508732005F0998115A4"
        "51C21BD63ADF01D3D83D";
    const char* vtokenAuthKeyQ =
        "D94AC81727A257D50BC13721176ACD5F139716B67994E810C10D81F6E4426BCC1F427D17869DD24D0E0B7D7C3AFBE909388FF92E145E"
        "A04A97567C232069EB0B";

    // ---- PKCS#11 interface ------------------------------------------------------------
    const char* manufacturerId = "Vazazir Ozoruduzaved Ud., Ivu.";
    const char* libraryDescription = "Quillmark PKCS#11 Library.";
};

// The record in force for this build.
inline const ModuleConfig& GetModuleConfig() {
    static const ModuleConfig config;
    return config;
}
