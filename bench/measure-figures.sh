#!/usr/bin/env bash
# Runs every benchmark the README's figures come from, one after the other, and prints the
# figures section in the README's form (Markdown: the heading names the checked-out commit).
# Each program's own output is kept in <build folder>/figures/<program>.txt.
# Usage: bench/measure-figures.sh [--print-only] [build folder, default build/plain] [commit for
#        hm_bench_calls to compare against, default HEAD~1]
# --print-only prints the section again from the outputs kept by the last run.
# HM_FIGURES_JOBS: build jobs for the benchmark targets (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
measure=1
if [ "${1:-}" = --print-only ]; then
  measure=0
  shift
fi
build=${1:-build/plain}
base=${2:-HEAD~1}
out=$build/figures
mkdir -p "$out"

# run <program> <command...>: its output into $out/<program>.txt, the load average at its start
# into $out/<program>.load.
run() {
  local name=$1
  shift
  cut -d' ' -f1 /proc/loadavg >"$out/$name.load"
  echo "measuring $name: $*" >&2
  "$@" >"$out/$name.txt" 2>"$out/$name.err" || echo "$name exited $?: see $out/$name.err" >&2
}

# Every program in turn, quietly built first; the commit measured and the base compared against
# are kept beside the outputs.
measure_all() {
  cmake --build "$build" -j"${HM_FIGURES_JOBS:-3}" --target Hollowmere hollowmere-vtoken \
    hm_bench_module bench_objects bench_session bench_module_sign hm_bench_multiprocess \
    hm_bench_calls bench_sharing hm_bench_load bench_runtime bench_slot bench_transport \
    bench_store >/dev/null
  run hm_bench_module bench/run-module-bench.sh "$build"
  run bench_objects bench/with-tokens.sh "$build" "$build/bench/bench_objects"
  run bench_session bench/with-tokens.sh "$build" "$build/bench/bench_session"
  run bench_module_sign bench/with-tokens.sh "$build" "$build/bench/bench_module_sign"
  run hm_bench_multiprocess bench/run-multiprocess-bench.sh "$build"
  run hm_bench_calls bench/run-compare-modules.sh "$base" "$build"
  run bench_sharing tests/isolate.sh "$build/bench/bench_sharing"
  run hm_bench_load bench/run-load-bench.sh "$build"
  local program
  for program in bench_runtime bench_slot bench_transport bench_store; do
    run "$program" tests/isolate.sh "$build/bench/$program"
  done
  git rev-parse --short HEAD >"$out/commit"
  # Changes to the text alone leave the programs measured those of the commit.
  [ -z "$(git status --porcelain --untracked-files=no -- . ':!*.md' ':!docs')" ] ||
    echo "(with local changes)" >>"$out/commit"
  git rev-parse --short "$base" >"$out/base"
}

[ "$measure" = 0 ] || measure_all

# The section: one table row per figure, the program's name (see "Benchmarks" for its
# command) and the load average at its start in the first column.
commit=$(tr '\n' ' ' <"$out/commit" | sed 's/ $//')
base=$(cat "$out/base")
echo "### Figures measured at $commit"
echo
echo "Measured on $(nproc) cores, \`$build\`, by \`bench/measure-figures.sh $build $base\`; each"
echo "program's figures from one run, with the load average at its start. Compare the ratios"
echo "within a row, measured side by side in one run, not times across rows. sys: system calls per"
echo "\`C_\` function (this thread); sem: the semaphore operations among them."
echo
echo "| Program | What | Ours | Reference | Ratio |"
echo "|---|---|---|---|---|"

b() { echo "\`$1\` (load $(cat "$out/$1.load"))"; }

# hm_bench_module: name in 34 columns, then min, median, peer min, peer median, ratio, an
# optional ratio goal ("<=4.0x met"), log lines per call, time goal (+"!"), sys, sem, peer sys
# and the system-call goal.
awk -v b="$(b hm_bench_module)" '
  /^call / { on = 1; next }
  on && NF > 8 {
    name = substr($0, 1, 34); sub(/ +$/, "", name)
    n = split(substr($0, 35), t, " ")
    i = 6; goal = ""
    if (t[6] ~ /^<=/) { goal = "; goal " t[6] " " t[7]; i = 8 }
    lines = t[i]; over = t[i + 1] ~ /!$/ ? " (over 5x SoftHSM2 + 3 us a log line)" : ""
    sys = t[i + 2]; sem = t[i + 3]; hsys = t[i + 4]
    sysgoal = ""
    for (k = i + 5; k <= n; k++) sysgoal = sysgoal (sysgoal == "" ? "" : " ") t[k]
    if (sysgoal != "") sysgoal = "; sys goal " sysgoal
    printf "| %s | `%s` (%s log lines) | %s us; %s sys, %s sem | SoftHSM2 %s us; %s sys | %s%s%s%s |\n",
           b, name, lines, t[2], sys, sem, t[4], hsys, t[5], goal, over, sysgoal
  }' "$out/hm_bench_module.txt"

# bench_objects and bench_session: name in 42 columns, then ours, SoftHSM2, OpenSSL, OpenSSL
# reused, the three ratios, sys, sem, peer sys and the goal.
for program in bench_objects bench_session; do
  awk -v b="$(b $program)" '
    /^row / { on = 1; next }
    on && NF > 8 {
      name = substr($0, 1, 42); sub(/ +$/, "", name)
      n = split(substr($0, 43), t, " ")
      goal = ""
      for (k = 11; k <= n; k++) goal = goal (goal == "" ? "" : " ") t[k]
      if (goal != "") goal = "; sys goal " goal
      printf "| %s | %s | %s; %s sys, %s sem | SoftHSM2 %s; OpenSSL %s, reused %s | %s; %s; %s%s |\n",
             b, name, t[1], t[8], t[9], t[2], t[3], t[4], t[7], t[5], t[6], goal
    }' "$out/$program.txt"
done

# bench_module_sign: the module and driver rows (name in 26 columns), the ratio and goal lines.
awk -v b="$(b bench_module_sign)" '
  function fields(line) { return split(substr(line, 27), t, " ") }
  /^module / { fields($0); m = t[1] " us wall, " t[3] " us host CPU; " t[5] " sys, " t[6] " sem; " t[7] " bus round trips, " t[8] " claims" }
  /^driver / { fields($0); d = "driver `RSASign` " t[1] " us, " t[3] " us; " t[5] " sys, " t[6] " sem; " t[7] " bus round trips, " t[8] " claims" }
  /^ratio / { r = $0; sub(/^ratio \(module \/ driver\), medians: /, "", r) }
  /^goal: / { g = $0; sub(/^goal: /, "", g) }
  END { printf "| %s | on-token `C_SignInit` + `C_Sign` against the driver holding the token once | %s | %s | %s; goal %s |\n", b, m, d, r, g }
' "$out/bench_module_sign.txt"

# hm_bench_multiprocess: per workload, calls per second of 1, 2, 4 and 8 processes.
awk -v b="$(b hm_bench_multiprocess)" '
  /^== / { what = $0; sub(/^== /, "", what); sub(/:.*/, "", what); n = 0; next }
  /^[1248] / { n++; ours[n] = $2; hsm[n] = $3 }
  /^goal: / {
    g = $0; sub(/^goal: /, "", g)
    printf "| %s | %s, 1 / 2 / 4 / 8 processes | %s / %s / %s / %s calls/s | SoftHSM2 %s / %s / %s / %s | %s |\n",
           b, what, ours[1], ours[2], ours[3], ours[4], hsm[1], hsm[2], hsm[3], hsm[4], g
  }
  /^(retried|FAILED)/ { printf "| %s | %s | | | |\n", b, $0 }
' "$out/hm_bench_multiprocess.txt"

# hm_bench_calls: A is the commit given, B this checkout. A row's name may pass its column: its
# five figures are taken from the end (A min, A median, B min, B median, B/A).
awk -v b="$(b hm_bench_calls)" '
  function name_before(k,   i, s) { s = $1; for (i = 2; i <= NF - k; i++) s = s " " $i; return s }
  /^A: / { a = $2 }
  /^call \(us per call\)/ { on = 1; next }
  /^$/ { on = 0 }
  on && NF > 5 {
    printf "| %s | %s, median of the rounds | %s us | `%s` %s us | %s |\n", b, name_before(5), $(NF - 1), a, $(NF - 3), $NF
  }
  /^C_VerifyInit beside a writer/ {
    printf "| %s | `C_VerifyInit` with a token key, one every 2 ms, beside a writer to the token: median / p99 | %s / %s us | `%s` %s / %s us | %s / %s |\n",
           b, $(NF - 3), $(NF - 2), a, $(NF - 5), $(NF - 4), $(NF - 1), $NF
  }' "$out/hm_bench_calls.txt"

# bench_sharing: per run the signer alone and beside three others; the summary line.
awk -v b="$(b bench_sharing)" '
  /^run [0-9]+:/ { run = $2; sub(/:/, "", run) }
  /^    alone / { alone[run] = $2; atrips[run] = $3 }
  /^    shared / { shared[run] = $2; strips[run] = $3; runs = run }
  /^shared\/alone over/ { summary = $0; sub(/^shared\/alone over [0-9]+ runs: /, "", summary); gsub(/ +/, " ", summary) }
  END {
    s = ""; tr = ""
    for (r = 1; r <= runs; r++) {
      s = s (r > 1 ? ", " : "") alone[r] " / " shared[r]
      tr = tr (r > 1 ? ", " : "") atrips[r] " / " strips[r]
    }
    printf "| %s | on-token RSA-2048 signer alone / beside three other clients, %d runs | %s signatures/s; bus round trips per signature %s | | shared/alone %s |\n",
           b, runs, s, tr, summary
  }' "$out/bench_sharing.txt"

# hm_bench_load: per bus state, the first process and one beside a holder (medians), with the
# goals; the resident memory of the first process with a token on the bus. A figure's line
# ends "min / median  min / median  ratio".
awk -v b="$(b hm_bench_load)" '
  function row() {
    if (bus != "") printf "| %s | `dlopen` + `C_Initialize`, %s: first process / beside a holder, median | %s / %s ms | SoftHSM2 %s / %s ms | %s / %s; %s |\n", b, bus, o[1], o[2], h[1], h[2], r[1], r[2], g
  }
  /^== / { row(); bus = /no token/ ? "empty bus" : "token on the bus"; who = 0; g = "" }
  /the first to load it/ { who = 1 }
  /while another process holds it/ { who = 2 }
  /^dlopen \+ C_Initialize  / { o[who] = $(NF - 4); h[who] = $(NF - 1); r[who] = $NF }
  /^VmRSS after dlopen / && who == 1 && bus == "token on the bus" { rd = $(NF - 4); hrd = $(NF - 1) }
  /^VmRSS after C_Initialize / && who == 1 && bus == "token on the bus" { ri = $(NF - 4); hri = $(NF - 1) }
  /^goal / { x = $0; sub(/^goal /, "", x); g = g (g == "" ? "goal " : ", ") x }
  END {
    row()
    printf "| %s | resident memory after `dlopen` / after `C_Initialize`, token on the bus | %s / %s MB | SoftHSM2 %s / %s MB | |\n", b, rd, ri, hrd, hri
  }' "$out/hm_bench_load.txt"

# bench_runtime: the log and mutex lines (name in 34 columns), then the contended rows in one.
awk -v b="$(b bench_runtime)" '
  /^log line|^process mutex lock/ {
    name = substr($0, 1, 34); sub(/ +$/, "", name)
    n = split(substr($0, 35), t, " ")
    ref = ""
    for (k = 3; k <= n - 4; k++) ref = ref (ref == "" ? "" : " ") t[k]
    printf "| %s | %s | %s ns | %s %s ns | %s |\n", b, name, t[1], ref, t[n - 3], t[n]
  }
  /^[248] processes/ {
    sub(/\/wait/, "", $6); sub(/\/wait/, "", $10)
    ours = ours (ours == "" ? "" : " / ") $6; all = all (all == "" ? "" : " / ") $10
  }
  END {
    printf "| %s | process mutex contended by 2 / 4 / 8 processes: voluntary context switches per wait | %s | wake-all reference %s | |\n", b, ours, all
  }' "$out/bench_runtime.txt"

# bench_slot, bench_transport and bench_store: their few figures in one row each.
awk -v b="$(b bench_slot)" '/^slot frame/ {
  printf "| %s | slot frame (lock, information, unlock) | %s ns | bare slot process lock %s ns | %s |\n", b, $5, $11, $NF }' "$out/bench_slot.txt"
awk -v b="$(b bench_transport)" '
  /^APDU exchange/ { w = $(NF - 6); c = $(NF - 3) }
  /^the same/ { bw = $(NF - 6); bc = $(NF - 3); n = $3 }
  /^ratio/ { r = $0; sub(/^ratio \(exchange \/ bare\): /, "", r) }
  END { printf "| %s | one APDU exchange through the driver: wall, host CPU | %s us, %s us | the same %s requests bare %s us, %s us | %s |\n", b, w, c, n, bw, bc, r }
' "$out/bench_transport.txt"
awk -v b="$(b bench_store)" '
  /^writer:/ { w = $2 }
  /^sync after one change/ { ct = $5; cc = $7 }
  /^sync after no change/ { qt = $5; qc = $7 }
  /^ratio/ { r = $NF }
  END { printf "| %s | a second process'"'"'s object sync after one changed data object (the writer: %s token commands) | %s ns, %s token commands | after no change %s ns, %s | %s |\n", b, w, ct, cc, qt, qc, r }
' "$out/bench_store.txt"
