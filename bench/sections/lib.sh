# Shared helpers for the section scripts (sourced, not run as a section: it has no number).
# hyperfine_median CMD...: prints the median seconds of a hyperfine run as JSON-parsed text.
hyperfine_json() {
  local out=$1
  shift
  hyperfine --style none --export-json "$out" "$@" >/dev/null
}
# median_of FILE INDEX: median seconds of command INDEX in a hyperfine JSON export.
median_of() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]; print("%.4f" % r["median"])' "$1" "$2"
}
# spread_of FILE INDEX: "min–max" seconds of command INDEX.
spread_of() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]; print("%.3f–%.3f" % (r["min"], r["max"]))' "$1" "$2"
}
ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
# peak_rss_kib CMD...: runs CMD (its output dropped) and prints its peak resident size in KiB.
peak_rss_kib() {
  { /usr/bin/time -v "$@" >/dev/null; } 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): //p'
}
# interleaved_json OUT ROUNDS WARMUP PREPARE CMD...: times the commands in turns, PREPARE before
# every run (see bench/drivers/interleave.py); OUT takes hyperfine's JSON form.
interleaved_json() {
  python3 "$KORVANE_ROOT/bench/drivers/interleave.py" "$@"
}
# loads_of FILE: the one-minute load averages after each round of an interleaved run.
loads_of() {
  python3 -c 'import json,sys; print(" ".join("%.2f" % x for x in json.load(open(sys.argv[1]))["loads"]))' "$1"
}
# paired_ratio FILE I J: the median over the rounds of an interleaved run of command I's time
# over command J's in the same round (steadier than the ratio of medians when the load changes).
paired_ratio() {
  python3 -c 'import json,sys,statistics; r=json.load(open(sys.argv[1]))["results"]; a=r[int(sys.argv[2])]["times"]; b=r[int(sys.argv[3])]["times"]; print("%.2f" % statistics.median(x / y for x, y in zip(a, b)))' "$1" "$2" "$3"
}
