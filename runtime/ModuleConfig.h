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
    // Key-exchange public key (RSA-1024, exponent 65537): the modulus, big-endian. The
    // default is the TEST key pair kept in tests/keys/kex_TEST_ONLY_rsa1024.pem, whose
    // private half the virtual token holds; a build for real tokens sets the issuer's key.
    uint8_t keyExchangeModulus[128] = {
        0x9E, 0xB3, 0x63, 0xF1, 0xD8, 0x64, 0xE3, 0x6D, 0x92, 0xB4, 0x44, 0xDD, 0x3C, 0x6A, 0xBF,
        0xD2, 0x98, 0xAB, 0x65, 0xA9, 0x42, 0xC8, 0xA8, 0x14, 0x55, 0x7A, 0xF1, 0xEB, 0xB6, 0xCB,
        0xB3, 0xBA, 0xC9, 0x42, 0xE1, 0x41, 0xE7, 0x3C, 0xC2, 0x1A, 0xE0, 0x0F, 0xE6, 0xB2, 0x05,
        0x8D, 0xAE, 0x12, 0x79, 0xDB, 0x41, 0xA8, 0x72, 0xA1, 0x7C, 0x95, 0x43, 0x28, 0x02, 0xEC,
        0x4C, 0x74, 0xC8, 0x33, 0xE2, 0x40, 0xA9, 0x0E, 0x6F, 0x2D, 0x73, 0x60, 0x71, 0x9E, 0x42,
        0x5A, 0x58, 0xEF, 0x1F, 0xA8, 0xC4, 0x25, 0x9C, 0xBA, 0xED, 0xAE, 0x7F, 0x68, 0x17, 0xE7,
        0x98, 0xF1, 0x2E, 0x73, 0x72, 0xC9, 0x23, 0x21, 0x58, 0x31, 0x99, 0xA9, 0x89, 0xC2, 0xD5,
        0x6D, 0xF9, 0x9F, 0x19, 0x9D, 0xE7, 0x96, 0x8B, 0xCC, 0xF7, 0xEF, 0xF1, 0x51, 0xDE, 0xF5,
        0x1B, 0xE6, 0xB7, 0xFE, 0x24, 0x51, 0x73, 0x2B};
    uint8_t keyExchangeExponent[4] = {0x00, 0x01, 0x00, 0x01};
    // Pause after re-enumerating a device before it is searched for again (ms).
    uint32_t replugWaitMs = 2000;

    // ---- token commands and prompts -------------------------------------------------
    // Language id passed to every dialog.
    uint64_t dialogLanguageId = 2052;
    // 8-byte DES key of the MAC on the MF-parameter command; the token holds the same key.
    uint8_t mfParamMacKey[8] = {0x4D, 0x46, 0x50, 0x61, 0x72, 0x61, 0x6D, 0x31};
    // Three-key 3DES key under which the external prompt app enciphers its replies.
    uint8_t promptReplyKey[24] = {0x51, 0x4D, 0x37, 0x37, 0x30, 0x30, 0x48, 0x4D,
                                  0x39, 0x33, 0x36, 0x36, 0x32, 0x50, 0x72, 0x6F,
                                  0x6D, 0x70, 0x74, 0x4B, 0x65, 0x79, 0x30, 0x31};
    // Old PIN the prompt app's change-PIN path sends with its new PIN.
    const char* promptChangeOldPin = "61940285";
    // Reply FIFO of the prompt app (slot id) and the FIFO that takes the close message.
    const char* promptReplyFifoFormat = "/tmp/C7700HM93662_%d";
    const char* promptCloseFifo = "/tmp/C7700HM93662";
    // App paths of the prompt app's command lines.
    const char* promptAppToolPath =
        "/Applications/HollowmereTool.app/Contents/Resources/Didizirad.app";
    const char* promptAppPath = "/Applications/Didizirad.app";
    // Virtual token: factory user PIN and its retry limit.
    const char* vtokenDefaultUserPin = "730518";
    uint8_t vtokenPinMaxTries = 6;
    // Virtual token: primes of its RSA-1024 auth key (PIN encryption), public exponent 65537.
    // A test key: the virtual token is not a security boundary.
    const char* vtokenAuthKeyP =
        "FDEA65CC0AABBFCBB043C9053E0747947CF59F2FE8E10D66FCCA232AEDF93AC86322EC4EFD4FCC3D23D13CF7C5"
        "08732005F0998115A4"
        "51C21BD63ADF01D3D83D";
    const char* vtokenAuthKeyQ =
        "D94AC81727A257D50BC13721176ACD5F139716B67994E810C10D81F6E4426BCC1F427D17869DD24D0E0B7D7C3A"
        "FBE909388FF92E145E"
        "A04A97567C232069EB0B";

    // ---- PKCS#11 interface ------------------------------------------------------------
    const char* manufacturerId = "Vazazir Ozoruduzaved Ud., Ivu.";
    const char* libraryDescription = "Quillmark PKCS#11 Library.";
    // PIN length limits of C_SetPIN.
    uint32_t userPinMinLen = 4;
    uint32_t userPinMaxLen = 16;
    uint32_t soPinMinLen = 4;
    uint32_t soPinMaxLen = 16;
    // The value a caller passes as the PIN of C_Login to have the user enter the PIN in the
    // PIN dialog (shared with the signing API): 01 08, the ASCII digits "61940285", 00.
    uint8_t loginPromptValue[11] = {0x01, 0x08, 0x36, 0x31, 0x39, 0x34,
                                    0x30, 0x32, 0x38, 0x35, 0x00};
};

// The record in force for this build.
inline const ModuleConfig& GetModuleConfig() {
    static const ModuleConfig config;
    return config;
}
