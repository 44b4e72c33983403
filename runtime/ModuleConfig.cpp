#include "runtime/ModuleConfig.h"

// Generated from the build settings; no other file includes it.
#include "ModuleConfigValues.h"

namespace {

// Constant-initialised: valid before any constructor of another file runs.
constexpr ModuleConfig kModuleConfig = {
    HM_CFG_IPC_GUID,
    HM_CFG_LOG_FILE,
    HM_CFG_FIFO_FOLDER,
    HM_CFG_USB_VENDOR_ID,
    HM_CFG_USB_PRODUCT_ID,
    HM_CFG_KEY_EXCHANGE_MODULUS,
    HM_CFG_KEY_EXCHANGE_EXPONENT,
    HM_CFG_REPLUG_WAIT_MS,
    HM_CFG_DIALOG_LANGUAGE_ID,
    HM_CFG_MF_PARAM_MAC_KEY,
    HM_CFG_PROMPT_REPLY_KEY,
    HM_CFG_PROMPT_CHANGE_OLD_PIN,
    HM_CFG_PROMPT_REPLY_FIFO_FORMAT,
    HM_CFG_PROMPT_CLOSE_FIFO,
    HM_CFG_PROMPT_APP_TOOL_PATH,
    HM_CFG_PROMPT_APP_PATH,
    HM_CFG_MANUFACTURER_ID,
    HM_CFG_LIBRARY_DESCRIPTION,
    HM_CFG_USER_PIN_MIN_LEN,
    HM_CFG_USER_PIN_MAX_LEN,
    HM_CFG_SO_PIN_MIN_LEN,
    HM_CFG_SO_PIN_MAX_LEN,
    HM_CFG_LOGIN_PROMPT_VALUE,
};

}  // namespace

const ModuleConfig& GetModuleConfig() { return kModuleConfig; }
