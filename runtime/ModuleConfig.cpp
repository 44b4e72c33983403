#include "runtime/ModuleConfig.h"

// Generated from the build settings; no other file includes it.
#include "ModuleConfigValues.h"

namespace {

// Constant-initialised: valid before any constructor of another file runs. Named fields, so a
// field added to the record cannot take its neighbour's value (a misordered or missing name is
// a compile error or warning).
constexpr ModuleConfig kModuleConfig = {
    .ipcGuid = HM_CFG_IPC_GUID,
    .logFile = HM_CFG_LOG_FILE,
    .logMaxBytes = HM_CFG_LOG_MAX_BYTES,
    .fifoFolder = HM_CFG_FIFO_FOLDER,
    .userFolder = HM_CFG_USER_FOLDER,
    .usbVendorId = HM_CFG_USB_VENDOR_ID,
    .usbProductId = HM_CFG_USB_PRODUCT_ID,
    .keyExchangeModulus = HM_CFG_KEY_EXCHANGE_MODULUS,
    .keyExchangeExponent = HM_CFG_KEY_EXCHANGE_EXPONENT,
    .replugWaitMs = HM_CFG_REPLUG_WAIT_MS,
    .dialogLanguageId = HM_CFG_DIALOG_LANGUAGE_ID,
    .mfParamMacKey = HM_CFG_MF_PARAM_MAC_KEY,
    .promptReplyKey = HM_CFG_PROMPT_REPLY_KEY,
    .promptChangeOldPin = HM_CFG_PROMPT_CHANGE_OLD_PIN,
    .promptReplyFifoFormat = HM_CFG_PROMPT_REPLY_FIFO_FORMAT,
    .promptCloseFifo = HM_CFG_PROMPT_CLOSE_FIFO,
    .promptAppToolPath = HM_CFG_PROMPT_APP_TOOL_PATH,
    .promptAppPath = HM_CFG_PROMPT_APP_PATH,
    .manufacturerId = HM_CFG_MANUFACTURER_ID,
    .libraryDescription = HM_CFG_LIBRARY_DESCRIPTION,
    .modulePath = HM_CFG_MODULE_PATH,
    .promptAppProgram = HM_CFG_PROMPT_APP_PROGRAM,
    .promptReplyTimeoutMs = HM_CFG_PROMPT_REPLY_TIMEOUT_MS,
    .storeModelText = HM_CFG_STORE_MODEL_TEXT,
    .storeRecordReserved = HM_CFG_STORE_RECORD_RESERVED,
    .storeUserPinReset = HM_CFG_STORE_USER_PIN_RESET,
    .loginPromptValue = HM_CFG_LOGIN_PROMPT_VALUE,
    .userPinMinLen = HM_CFG_USER_PIN_MIN_LEN,
    .userPinMaxLen = HM_CFG_USER_PIN_MAX_LEN,
    .soPinMinLen = HM_CFG_SO_PIN_MIN_LEN,
    .soPinMaxLen = HM_CFG_SO_PIN_MAX_LEN,
};

}  // namespace

const ModuleConfig& GetModuleConfig() { return kModuleConfig; }
