# Build-time settings of the module's configuration record (runtime/ModuleConfig.h).
# Each cache variable overrides one default of the record; empty keeps the default.
set(HM_CFG_IPC_GUID "" CACHE STRING "GUID text from which the module's IPC names are built")
set(HM_CFG_LOG_FILE "" CACHE STRING "Path of the module's log file")
function(hm_config_definitions target)
  foreach(var HM_CFG_IPC_GUID HM_CFG_LOG_FILE)
    if(NOT "${${var}}" STREQUAL "")
      target_compile_definitions(${target} PUBLIC ${var}="${${var}}")
    endif()
  endforeach()
endfunction()
