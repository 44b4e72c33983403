#!/usr/bin/env bash
# tsan_reports.sh <command> [args...]
# Runs a test command of the ThreadSanitizer build (tests/isolate.sh and the test program, as
# CTest gives them) with the sanitizer's options, and the reports of every program it starts
# written to files, then judges them. A data race between two accesses of Qt, of GLib or of a
# library they run (libpng under Qt's image writer, umockdev's test bed on GLib) is theirs: the
# first frame past the sanitizer's own lies in one of these libraries for both accesses, or for
# one made on a thread that Qt started (nothing of ours starts a QThread) while the other's
# stack is lost. They hand their own data between their threads under locks and atomics the
# sanitizer does not see, in functions that Debian's libraries carry no names for, so no entry
# of tests/tsan.supp can name them. Such a report is only counted. Every other report (a race
# with an access of ours, as when Qt copies a buffer of ours that we still write, a lock order,
# a leak ...) is printed on standard error and fails the run with the sanitizer's exit code,
# 66; without one the command's own exit status stands. It runs outside the private namespaces,
# so that the test program stays their first process, as it is in the other builds.
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
# In the test's working folder, which the private namespaces keep visible.
dir=$(mktemp -d "$(pwd -P)/tsan-reports.XXXXXX") || exit 70
# Forked children of the tests start threads (the module registers again after a fork), which
# the sanitizer would stop at their first thread; a longer history keeps the stack of a race's
# earlier access.
export TSAN_OPTIONS="die_after_fork=0:history_size=4:suppressions=$here/tsan.supp:log_path=$dir/report:exitcode=0"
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
      return name ~ /^lib(Qt6[A-Za-z]*|glib-2\.0|gobject-2\.0|gio-2\.0|png16|umockdev)\.so/
    }
    # Access i is theirs, made on a thread that Qt started (which runs Qt code alone).
    function on_qt_thread(i) {
      return theirs(first[i]) && (by[i] in qt_started)
    }
    function flush() {
      if (report == "") return
      if (race && stacks >= 2 &&
          ((theirs(first[1]) && theirs(first[2])) ||
           (on_qt_thread(1) && first[2] == "lost") || (on_qt_thread(2) && first[1] == "lost"))) {
        left++
      } else {
        printf "%s", report > "/dev/stderr"
        kept++
      }
      report = ""
    }
    /^WARNING: ThreadSanitizer: / {
      flush()
      race = ($0 ~ /^WARNING: ThreadSanitizer: data race /)
      stacks = 0
      split("", first)
      split("", by)
      split("", qt_started)
      seeking = 0
      thread = ""
    }
    {
      if (report == "" && $0 !~ /^WARNING: ThreadSanitizer: /) next
      report = report $0 "\n"
    }
    # "  Write of size 8 at 0x... by thread T2:" or "... by main thread:"
    /^  (Previous )?([Aa]tomic )?([Rr]ead|[Ww]rite) of size / {
      stacks++
      first[stacks] = "?"
      by[stacks] = $0 ~ / by main thread/ ? "main" : $0
      sub(/.* by thread /, "", by[stacks])
      sub(/[ :(].*/, "", by[stacks])
      seeking = 1
      next
    }
    seeking && /\[failed to restore the stack\]/ {
      first[stacks] = "lost"
      seeking = 0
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
    # "  Thread T2 (tid=18, running) created by main thread at:", then its creation stack.
    /^  Thread T[0-9]+ / {
      thread = $2
      next
    }
    thread != "" && /^    #1 QThread::start/ { qt_started[thread] = 1 }
    /^$/ { seeking = 0; thread = "" }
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
