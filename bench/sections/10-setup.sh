#!/usr/bin/env bash
# The setup run on a fresh node directory against `openssl genrsa 4096` (both are dominated by
# generating a 4096-bit RSA key), and the per-call cost of the store's one-shot operations.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

work="$KORVANE_BENCH_WORK/setup"
node="$work/node"
mkdir -p "$work"
runs=20

# Each timed run starts from an empty node directory holding only the program.
hyperfine_json "$work/setup.json" --runs "$runs" \
  --prepare "rm -rf $node && mkdir -p $node && cp $KORVANE_SETUP $node/" \
  "cd $node && ./korvane-setup >/dev/null" \
  "openssl genrsa 4096 >/dev/null 2>&1"

# The last run must have been a complete one.
test -s "$node/secret_key" && test -s "$node/korvane.db"

ours=$(median_of "$work/setup.json" 0)
ref=$(median_of "$work/setup.json" 1)
spread() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]; print("mean %.3f ± %.3f" % (r["mean"], r["stddev"]))' "$1" "$2"
}

echo "## Setup run"
echo
echo "A fresh node directory per run (database, 4096-bit key pair, key files; the IP responder is"
echo "not reachable from this machine, so the run falls back at once). $runs runs each with hyperfine."
echo "RSA key generation time varies a lot from run to run (prime search), hence the spread."
echo
echo "| command | median (s) | min–max (s) | mean ± sd (s) |"
echo "|---|---|---|---|"
echo "| \`korvane-setup\` (fresh directory) | $ours | $(spread_of "$work/setup.json" 0) | $(spread "$work/setup.json" 0) |"
echo "| \`openssl genrsa 4096\` | $ref | $(spread_of "$work/setup.json" 1) | $(spread "$work/setup.json" 1) |"
echo
echo "Ratio of medians (setup / genrsa): $(ratio "$ours" "$ref") (target close to 1.0)."
echo
echo "Per-call cost of the one-shot store operations, each opening its own connection"
echo "(\`korvane_bench --benchmark_filter='QueryOne|RawSqlite|Update|GetConfigurationValue'\`;"
echo "the raw SQLite line is the same open, query and close through the C API alone):"
echo
echo '```'
"$KORVANE_BENCH" --benchmark_filter='BM_QueryOne|BM_RawSqliteQuery|BM_Update|BM_GetConfigurationValue' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
  sed -n '/^Benchmark/,$p'
echo '```'
rm -rf "$work"
