#!/usr/bin/env bash
# tsan_reports.sh <program> [args...]
# Runs a program of the ThreadSanitizer build, and whatever it starts, with the sanitizer's
# reports written to files, then judges them. A data race whose two accesses are both made by
# Qt's or GLib's own code (the first frame past the sanitizer's own lies in a Qt or GLib
# library) is theirs: they hand their own data between their threads under locks and atomics
# the sanitizer does not see, in functions that Debian's libraries carry no names for, so no
# entry of tests/tsan.supp can name them. Such a report is only counted. Every other report (a
# race with an access of ours, as when Qt copies a buffer of ours that we still write, a lock
# order, a leak ...) is printed on standard error and fails the run with the sanitizer's exit
# code, 66; without one the program's own exit status stands.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/hm-tsan-XXXXXX") || exit 70
# A longer history, so that the earlier access of a race keeps its stack.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}history_size=4:log_path=$dir/report:exitcode=0"
"$@"
rc=$?

# Splits the reports of every process and prints those that are not Qt's or GLib's own; on
# standard output the number kept, then the number left out.
judge() {
  awk '
    function lib_of(line,   name) {
      if (!match(line, /\([^()]*\+0x[0-9a-f]+\)$/)) return "?"
      name = substr(line, RSTART + 1, RLENGTH - 2)
      sub(/\+0x[0-9a-f]+$/, "", name)
      sub(/.*\//, "", name)
      return name
    }
    function theirs(name) {
      return name ~ /^lib(Qt6[A-Za-z]*|glib-2\.0|gobject-2\.0|gio-2\.0)\.so/
    }
    function flush() {
      if (report == "") return
      if (race && stacks >= 2 && theirs(first[1]) && theirs(first[2])) {
        left++
      } else {
        printf "%s", report > "/dev/stderr"
        kept++
      }
      report = ""
    }
    /^WARNING: ThreadSanitizer: / {
      flush()
      report = ""
      race = ($0 ~ /^WARNING: ThreadSanitizer: data race /)
      stacks = 0
      split("", first)
      seeking = 0
    }
    {
      if (report == "" && $0 !~ /^WARNING: ThreadSanitizer: /) next
      report = report $0 "\n"
    }
    /^  (Previous )?([Aa]tomic )?([Rr]ead|[Ww]rite) of size / {
      stacks++
      first[stacks] = "?"
      seeking = 1
      next
    }
    seeking && /^    #[0-9]+ / {
      lib = lib_of($0)
      if (lib !~ /^libtsan\.so/) {
        first[stacks] = lib
        seeking = 0
      }
      next
    }
    /^$/ { seeking = 0 }
    /^SUMMARY: ThreadSanitizer: / { flush() }
    END {
      flush()
      print kept + 0, left + 0
    }
  ' "$@"
}

shopt -s nullglob
logs=("$dir"/report.*)
if [ ${#logs[@]} -gt 0 ]; then
  read -r kept left < <(judge "${logs[@]}")
  if [ "$left" -gt 0 ]; then
    echo "ThreadSanitizer: $left report(s) of races between Qt's or GLib's own accesses left out" >&2
  fi
  if [ "$kept" -gt 0 ]; then
    rc=66
  fi
fi
rm -rf "$dir"
exit "$rc"
