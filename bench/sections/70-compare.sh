#!/usr/bin/env bash
# korvane side by side with the two encrypted backup programs a user would otherwise pick,
# restic and borg (installed by scripts/bench when missing; they are benchmark references, not build or
# test dependencies), on the same data: a copy of a source tree (KORVANE_BENCH_TREE, default
# /usr/include) and a random file (KORVANE_BENCH_COMPARE_MIB, default 512 MiB).
# KORVANE_BENCH_COMPARE_ROUNDS (default 5) sets the measured rounds.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# scripts/bench installs them before the sections run (each section runs without a network).
for tool in restic borg; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run ./scripts/bench compare" >&2; exit 1; }
done

work="$KORVANE_BENCH_WORK/compare"
rm -rf "$work"
mkdir -p "$work/base"
tree=${KORVANE_BENCH_TREE:-/usr/include}
mib=${KORVANE_BENCH_COMPARE_MIB:-512}
cp -a "$tree" "$work/base/include"
# A folder insertion leaves symbolic links to folders out (by design), restic and borg keep them:
# without them the three store the same entries, and each restore can be compared with the copy.
find "$work/base/include" -type l -xtype d -delete
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/base/big.bin"
python3 "$KORVANE_ROOT/bench/drivers/compare_backups.py" "$work" "$KORVANE_BUILD/korvane" \
  "$KORVANE_BUILD/bench/korvane_tool" "$tree" "$mib" "${KORVANE_BENCH_COMPARE_ROUNDS:-5}"
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)."
rm -rf "$work"
