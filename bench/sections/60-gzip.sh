#!/usr/bin/env bash
# gzip and gunzip of 64 MiB of mixed data (text, random and structured blocks) against the
# gzip command-line tool, as whole processes, plus the in-process throughput.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

work="$KORVANE_BENCH_WORK/gzip"
mkdir -p "$work"
in="$work/mixed.bin"
driver="$KORVANE_BUILD/bench/korvane_gzip"

python3 - "$in" <<'PY'
import random, struct, sys
rng = random.Random(42)
words = [b"node ", b"finger ", b"swap ", b"data ", b"peer ", b"key ", b"address ", b"version ", b"\n"]
block, size, parts = 256 * 1024, 64 * 1024 * 1024, []
for i in range(size // block):
    kind = i % 3
    if kind == 0:
        text = b"".join(rng.choices(words, k=block // 5))
        parts.append(text[:block].ljust(block, b" "))
    elif kind == 1:
        parts.append(rng.randbytes(block))
    else:
        parts.append(b"".join(struct.pack("<II", n, rng.randrange(100)) for n in range(block // 8)))
open(sys.argv[1], "wb").write(b"".join(parts))
PY

gzip -9 -c "$in" >"$work/tool.gz"
"$driver" "$in" >"$work/ours.gz"
# Both directions must be right before they are timed.
"$driver" -d "$work/tool.gz" | cmp -s - "$in"
gzip -dc "$work/ours.gz" | cmp -s - "$in"

hyperfine_json "$work/c.json" --runs 5 \
  "gzip -9 -c $in >/dev/null" "$driver $in >/dev/null"
hyperfine_json "$work/d.json" --warmup 1 --runs 10 \
  "gzip -dc $work/tool.gz >/dev/null" "$driver -d $work/tool.gz >/dev/null"

c_ref=$(median_of "$work/c.json" 0)
c_our=$(median_of "$work/c.json" 1)
d_ref=$(median_of "$work/d.json" 0)
d_our=$(median_of "$work/d.json" 1)
size_ref=$(stat -c %s "$work/tool.gz")
size_our=$(stat -c %s "$work/ours.gz")

echo "## gzip helpers (64 MiB of mixed data)"
echo
echo "Input: 64 MiB in 256 KiB blocks cycling word text, random bytes and 8-byte records."
echo "Driver: \`bench/drivers/korvane_gzip.cpp\` (reads the file, calls \`gzip\`/\`gunzip\`, writes stdout)."
echo
echo "| operation | korvane (s) | reference (s) | reference command | ratio (target ≤ 1.05) |"
echo "|---|---|---|---|---|"
echo "| gzip | $c_our ($(spread_of "$work/c.json" 1)) | $c_ref ($(spread_of "$work/c.json" 0)) | \`gzip -9 -c\` | $(ratio "$c_our" "$c_ref") |"
echo "| gunzip | $d_our ($(spread_of "$work/d.json" 1)) | $d_ref ($(spread_of "$work/d.json" 0)) | \`gzip -dc\` | $(ratio "$d_our" "$d_ref") |"
echo
echo "Compressed size: korvane $size_our bytes, \`gzip -9\` $size_ref bytes (ratio $(ratio "$size_our" "$size_ref"))."
echo
echo "In-process (\`korvane_bench --benchmark_filter=Gzip|Gunzip\`, 8 MiB of the same kind of data):"
echo
echo '```'
"$KORVANE_BENCH" --benchmark_filter='BM_Gzip|BM_Gunzip' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | sed -n '/^Benchmark/,$p'
echo '```'
rm -rf "$work"
