#!/usr/bin/env bash
# exported_symbols.sh <module>: the module defines exactly the 68 PKCS#11 functions and
# E_GetAuxFunctionList in its dynamic symbol table, nothing else.
set -eu
module=$1
actual=$(nm -D --defined-only "$module" | awk '$2 ~ /^[TtWwDdBbRrVv]$/ {print $3}' | sort)
expected=$(grep -o 'X(C_[A-Za-z]*' "$(dirname "$0")/../../runtime/pkcs11.h" | cut -c3- |
  { cat; echo E_GetAuxFunctionList; } | sort)
if [ "$(echo "$expected" | wc -l)" -ne 69 ]; then
  echo "expected list is not 69 names"; exit 1
fi
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:"; diff <(echo "$expected") <(echo "$actual"); exit 1
fi
echo "69 exports as expected"
