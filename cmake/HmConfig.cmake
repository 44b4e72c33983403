# Every HM_CFG_* build setting, defined here alone: the module's configuration record
# (runtime/ModuleConfig.h) and the token tool's one value. hm_write_config_header() writes the
# record's values into a header that only runtime/ModuleConfig.cpp includes, so every target of
# a build sees one record.
# Texts are plain strings; byte strings are hex digits, two per byte. An empty value keeps the
# default.
macro(hm_cfg_setting name default doc)
  set(HM_CFG_${name} "${default}" CACHE STRING "${doc}")
  set(HM_CFG_DEFAULT_${name} "${default}")
  list(APPEND HM_CFG_NAMES ${name})
endmacro()

# ---- runtime support
hm_cfg_setting(IPC_GUID "BA6ECBFA-3201-E62D-AF52-07346F98CC7E"
    "GUID text from which the module's IPC names are built")
hm_cfg_setting(LOG_FILE "/tmp/Corvinlet7700BHM.log"
    "Path of the module's log file")
hm_cfg_setting(LOG_MAX_BYTES "16777216"
    "Size (bytes) past which the log file is renamed to its name + \".1\" and a new one started")
hm_cfg_setting(FIFO_FOLDER "/tmp/tamblin_fifo/"
    "Folder of the notification FIFOs")
hm_cfg_setting(USER_FOLDER ".hollowmere"
    "The user's own folder, relative to the home folder: the user's IPC key value, and the FIFOs and the tool's lock file where no runtime folder exists")

# ---- USB device and token transport
hm_cfg_setting(USB_VENDOR_ID "0x1209"
    "USB vendor id of the token")
hm_cfg_setting(USB_PRODUCT_ID "0x0713"
    "USB product id of the token")
# The default is the TEST key pair kept in tests/keys/kex_TEST_ONLY_rsa1024.pem, whose private
# half the virtual token holds; a build for real tokens sets the issuer's key.
hm_cfg_setting(KEY_EXCHANGE_MODULUS "9EB363F1D864E36D92B444DD3C6ABFD298AB65A942C8A814557AF1EBB6CBB3BAC942E141E73CC21AE00FE6B2058DAE1279DB41A872A17C95432802EC4C74C833E240A90E6F2D7360719E425A58EF1FA8C4259CBAEDAE7F6817E798F12E7372C92321583199A989C2D56DF99F199DE7968BCCF7EFF151DEF51BE6B7FE2451732B"
    "Key-exchange RSA-1024 public modulus, big-endian hex")
hm_cfg_setting(KEY_EXCHANGE_EXPONENT "00010001"
    "Key-exchange public exponent, 4 bytes big-endian hex")
hm_cfg_setting(REPLUG_WAIT_MS "2000"
    "Pause after re-enumerating a device before it is searched for again (ms)")

# ---- token commands and prompts
hm_cfg_setting(DIALOG_LANGUAGE_ID "2052"
    "Language id passed to every dialog")
hm_cfg_setting(MF_PARAM_MAC_KEY "4D46506172616D31"
    "DES key (8 bytes hex) of the MAC on the MF-parameter command; the token holds the same key")
hm_cfg_setting(PROMPT_REPLY_KEY "514D37373030484D393336363250726F6D70744B65793031"
    "Three-key 3DES key (24 bytes hex) under which the external prompt app enciphers its replies")
hm_cfg_setting(PROMPT_CHANGE_OLD_PIN "61940285"
    "Old PIN the prompt app's change-PIN path sends with its new PIN")
hm_cfg_setting(PROMPT_REPLY_FIFO_FORMAT "/tmp/C7700HM93662_%d"
    "Reply FIFO of the prompt app (printf format of the slot id)")
hm_cfg_setting(PROMPT_CLOSE_FIFO "/tmp/C7700HM93662"
    "FIFO that takes the prompt app's close message")
hm_cfg_setting(PROMPT_APP_TOOL_PATH "/Applications/HollowmereTool.app/Contents/Resources/Didizirad.app"
    "App path of the prompt app when the tool asks")
hm_cfg_setting(PROMPT_APP_PATH "/Applications/Didizirad.app"
    "App path of the prompt app")

# ---- PKCS#11 interface
hm_cfg_setting(MANUFACTURER_ID "Vazazir Ozoruduzaved Ud., Ivu."
    "Manufacturer id the module reports")
hm_cfg_setting(LIBRARY_DESCRIPTION "Quillmark PKCS#11 Library."
    "Library description the module reports")
hm_cfg_setting(MODULE_PATH "/usr/local/lib/libHollowmere.so"
    "Where the client programs load the module from; HOLLOWMERE_MODULE overrides it")
hm_cfg_setting(PROMPT_APP_PROGRAM ""
    "The program that stands in for the prompt app on both app paths (unless the launch table already maps them); empty: no prompt app, so a PIN command that needs it fails at once")
hm_cfg_setting(PROMPT_REPLY_TIMEOUT_MS "300000"
    "How long a PIN command waits for the prompt app's reply (ms)")

# ---- token store
hm_cfg_setting(STORE_MODEL_TEXT "Otrel4103"
    "Model text of a token information record the store builds")
hm_cfg_setting(STORE_RECORD_RESERVED "0"
    "Reserved word of a token information record the store builds")
hm_cfg_setting(STORE_USER_PIN_RESET "31323334353637383132333435363738"
    "Value (16 bytes hex) handed to the token's user-PIN reset after C_InitToken")
hm_cfg_setting(LOGIN_PROMPT_VALUE "0108363139343032383500"
    "PIN value (11 bytes hex) with which C_Login asks for the PIN in the PIN dialog (shared with the signing API): 01 08, eight ASCII digits, 00")
hm_cfg_setting(USER_PIN_MIN_LEN "4"
    "Shortest user PIN C_SetPIN accepts")
hm_cfg_setting(USER_PIN_MAX_LEN "16"
    "Longest user PIN C_SetPIN accepts")
hm_cfg_setting(SO_PIN_MIN_LEN "4"
    "Shortest security-officer PIN C_SetPIN accepts")
hm_cfg_setting(SO_PIN_MAX_LEN "16"
    "Longest security-officer PIN C_SetPIN accepts")

# ---- token tool (a compile definition of tool/ToolSettings.cpp, not part of the record)
hm_cfg_setting(TOOL_DEFAULT_USER_PIN "730518"
    "Factory user PIN that the token tool's forced PIN change sends as the old PIN")

# "text" -> a C string literal.
function(hm_cfg_text out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# Decimal or 0x-hex number -> itself, checked.
function(hm_cfg_number out name)
  if(NOT "${${name}}" MATCHES "^(0x[0-9A-Fa-f]+|[0-9]+)$")
    message(FATAL_ERROR "${name}: \"${${name}}\" is not a number")
  endif()
  set(${out} "${${name}}" PARENT_SCOPE)
endfunction()

# Hex digits (spaces allowed) of exactly <count> bytes -> a C initialiser list.
function(hm_cfg_bytes out name count)
  string(REGEX REPLACE "[ \t]" "" hex "${${name}}")
  string(LENGTH "${hex}" digits)
  math(EXPR expected "${count} * 2")
  if(NOT hex MATCHES "^[0-9A-Fa-f]*$" OR NOT digits EQUAL expected)
    message(FATAL_ERROR "${name}: expected ${count} bytes as hex digits")
  endif()
  string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1, " list "${hex}")
  set(${out} "{${list}}" PARENT_SCOPE)
endfunction()

# Writes <file> with one #define per value of the record.
function(hm_write_config_header file)
  foreach(var IN LISTS HM_CFG_NAMES)
    if("${HM_CFG_${var}}" STREQUAL "")
      set(HM_CFG_${var} "${HM_CFG_DEFAULT_${var}}")
    endif()
  endforeach()
  set(lines "// Generated from the HM_CFG_* cache variables (cmake/HmConfig.cmake). Included by\n"
            "// runtime/ModuleConfig.cpp only.\n#pragma once\n")
  foreach(var IPC_GUID LOG_FILE FIFO_FOLDER USER_FOLDER PROMPT_CHANGE_OLD_PIN PROMPT_REPLY_FIFO_FORMAT
              PROMPT_CLOSE_FIFO PROMPT_APP_TOOL_PATH PROMPT_APP_PATH MANUFACTURER_ID
              LIBRARY_DESCRIPTION MODULE_PATH PROMPT_APP_PROGRAM
              STORE_MODEL_TEXT)
    hm_cfg_text(value "${HM_CFG_${var}}")
    list(APPEND lines "#define HM_CFG_${var} ${value}\n")
  endforeach()
  foreach(var LOG_MAX_BYTES USB_VENDOR_ID USB_PRODUCT_ID REPLUG_WAIT_MS DIALOG_LANGUAGE_ID PROMPT_REPLY_TIMEOUT_MS
              STORE_RECORD_RESERVED USER_PIN_MIN_LEN USER_PIN_MAX_LEN SO_PIN_MIN_LEN SO_PIN_MAX_LEN)
    hm_cfg_number(value HM_CFG_${var})
    list(APPEND lines "#define HM_CFG_${var} ${value}\n")
  endforeach()
  foreach(entry KEY_EXCHANGE_MODULUS:128 KEY_EXCHANGE_EXPONENT:4 MF_PARAM_MAC_KEY:8
                PROMPT_REPLY_KEY:24 STORE_USER_PIN_RESET:16 LOGIN_PROMPT_VALUE:11)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 var)
    list(GET entry 1 count)
    hm_cfg_bytes(value HM_CFG_${var} ${count})
    list(APPEND lines "#define HM_CFG_${var} ${value}\n")
  endforeach()
  string(JOIN "" content ${lines})
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
endfunction()
