# The frame of the scripts that check a list of built files (cmake -P): each file must exist,
# and what a check finds is reported at the end, all at once.

# Stops the script when the file is missing.
function(hm_require_file file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "missing ${file}")
  endif()
endfunction()

# Stops the script with the heading and one finding a line, when there are findings.
function(hm_fail_on_findings heading findings)
  if(findings)
    list(JOIN findings "\n  " text)
    message(FATAL_ERROR "${heading}:\n  ${text}")
  endif()
endfunction()
