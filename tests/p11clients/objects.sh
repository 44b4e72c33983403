#!/usr/bin/env bash
# Objects across processes: a token object made or changed with CKA_PRIVATE = 0x02 stays out of
# reach of another process without a login, and only a login shows it; an SM2 key pair arrives
# through C_UnwrapKey and signs, as does the unwrapping key, both verified by OpenSSL; a change
# the store refused never reaches another process.
. "$(dirname "$0")/common.sh"
CLIENT=$(readlink -f "$3")
start_token
step "private flag 0x02: made and changed by one process"
run "$CLIENT" hide "$MODULE" "$PIN" || fail "making the objects"
step "another process without a login"
run "$CLIENT" peek "$MODULE" || fail "a process without a login reached a private object"
step "another process with a login"
run "$CLIENT" see "$MODULE" "$PIN" || fail "the logged-in process does not see both objects"
step "a change the store refuses, then a label change"
run "$CLIENT" grow "$MODULE" || fail "refused change"
step "another process reads the object"
run "$CLIENT" grown "$MODULE" || fail "the refused change reached the token"
step "SM2 key pair imported through C_UnwrapKey"
run "$CLIENT" sm2 "$MODULE" "$PIN" || fail "SM2 import"
echo "object scenario passed"
