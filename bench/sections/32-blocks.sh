#!/usr/bin/env bash
# What the folder archive's blocks cost in size: the tar of a source tree compressed by the
# parallel gzip writer (libdeflate, level 9, each block a gzip member of its own, without the
# data before it as dictionary) at several block sizes, against `gzip -9` of the same tar.
# KORVANE_BENCH_TREE (default /usr/include) is the tree.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

work="$KORVANE_BENCH_WORK/blocks"
rm -rf "$work"
mkdir -p "$work/base"
tree=${KORVANE_BENCH_TREE:-/usr/include}
cp -a "$tree" "$work/base/include"
tar --format=gnu -cf "$work/tree.tar" -C "$work/base" include
tar_bytes=$(stat -c %s "$work/tree.tar")
files=$(find "$work/base/include" -type f | wc -l)
gzip_bytes=$(gzip -9 -c "$work/tree.tar" | wc -c)
sizes=$("$KORVANE_BUILD/bench/korvane_blocks" "$work/tree.tar" 64 128 256 512 1024 2048)

echo "## Folder archive: block size against size"
echo
echo "The tar of a copy of $tree ($tar_bytes bytes, $files files), compressed by the"
echo "parallel gzip writer (\`bench/drivers/korvane_blocks.cpp\`: libdeflate at level 9, one gzip"
echo "member of its own per block, no preset dictionary) against \`gzip -9\` of the same tar"
echo "($gzip_bytes bytes). Insertion uses 1024 KiB blocks."
echo
echo "| block (KiB) | archive (bytes) | / \`gzip -9\` |"
echo "|---|---|---|"
while read -r kib bytes; do
  echo "| $kib | $bytes | $(python3 -c 'import sys; print("%.4f" % (int(sys.argv[1]) / int(sys.argv[2])))' "$bytes" "$gzip_bytes") |"
done <<<"$sizes"
rm -rf "$work"
