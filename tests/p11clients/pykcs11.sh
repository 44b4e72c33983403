#!/usr/bin/env bash
# PyKCS11 (the system Python) against a fresh virtual token.
. "$(dirname "$0")/common.sh"
start_token
status=0
/usr/bin/python3 "$(dirname "$0")/pykcs11_scenario.py" "$MODULE" "$PIN" "$VTOKEN" 2>>"$WORK/stderr.log" ||
  status=$?
exit $status
