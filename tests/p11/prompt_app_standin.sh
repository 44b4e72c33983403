#!/bin/sh
# Stand-in for the external prompt app, the prompt program of the prompt app test's own
# configuration record. Arguments: slot id, state word. It answers through the reply FIFO
# (HM_PROMPT_FIFO) enciphered under the reply key (HM_PROMPT_KEY, hex), as the app does:
#   HM_PROMPT_FIRST  the answer to the first prompt (state 2052 or 2053)
#   HM_PROMPT_RETRY  the answer after a refused PIN
# An answer is a PIN, "cancel" (sent as the enciphered "0xcancel"), "close" (sent bare) or
# "silent" (no answer at all). A locked or failed token (2048, 2049) gets no answer.
set -eu
state=$2
case "$state" in
  2052 | 2053) answer=${HM_PROMPT_FIRST-} ;;
  2048 | 2049) exit 0 ;;
  *) answer=${HM_PROMPT_RETRY-} ;;
esac
[ "$answer" = silent ] && exit 0
fifo=$HM_PROMPT_FIFO
if [ "$answer" = close ]; then
  printf close >"$fifo"
  exit 0
fi
[ "$answer" = cancel ] && answer=0xcancel
# The plaintext with its terminator, padded with NULs to whole 8-byte blocks; written to the
# FIFO in one piece, so the module reads the whole reply at once.
reply=$(mktemp /tmp/prompt-reply-XXXXXX)
trap 'rm -f "$reply"' EXIT
pad=$((8 - ${#answer} % 8))
{ printf '%s' "$answer"; head -c "$pad" /dev/zero; } |
  openssl enc -des-ede3 -nopad -K "$HM_PROMPT_KEY" -out "$reply"
cat "$reply" >"$fifo"
