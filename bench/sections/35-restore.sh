#!/usr/bin/env bash
# Restoring owned data, as whole processes, against the standard tools doing the same work:
# openssl for a file item, openssl | tar -xzf for a folder item; and the peak memory of a
# restore twice that size. KORVANE_BENCH_RESTORE_MB (default 1024) sets the file item's size,
# KORVANE_BENCH_RESTORE_TREE (default /usr/include) the folder that is copied for the folder item.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

size_mb=${KORVANE_BENCH_RESTORE_MB:-1024}
tree=${KORVANE_BENCH_RESTORE_TREE:-/usr/include}
work="$KORVANE_BENCH_WORK/restore"
rm -rf "$work"
mkdir -p "$work"
tool="$KORVANE_BUILD/bench/korvane_tool"
node="$work/node"
mkdir -p "$node"
"$tool" init "$node" >/dev/null
key_of() { sqlite3 "$node/korvane.db" "SELECT key FROM data_owned WHERE name = '$1'"; }
iv_of() { sqlite3 "$node/korvane.db" "SELECT iv FROM data_owned WHERE name = '$1'"; }

# ---- file item ----
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$node/big.bin"
"$tool" insert_file "$node" big "" big.bin >/dev/null
key=$(key_of big)
iv=$(iv_of big)
aes="$node/data/local/big.aes"
# Both must give the item back before they are timed (openssl keeps the 8-byte random prefix).
"$tool" restore "$node" big "$work/ours.bin"
cmp -s "$work/ours.bin" "$node/big.bin"
openssl enc -d -aes-256-ctr -K "$key" -iv "$iv" -in "$aes" | tail -c +9 | cmp -s - "$node/big.bin"
rm -f "$node/big.bin"
# Every run writes the whole file afresh; `sync` first, so no run pays for the previous one's
# write-back. The restore puts its file on disk (fsync) before naming it; the third command is
# the reference with the same guarantee. The commands take turns (a round runs each once), so
# that the load of a shared machine falls on all of them alike.
interleaved_json "$work/file.json" 5 1 "rm -f $work/ref.bin $work/ours.bin; sync" \
  "openssl enc -d -aes-256-ctr -K $key -iv $iv -in $aes -out $work/ref.bin" \
  "$tool restore $node big $work/ours.bin" \
  "openssl enc -d -aes-256-ctr -K $key -iv $iv -in $aes -out $work/ref.bin && sync $work/ref.bin"
# A check reads the data file and holds it against its recorded SHA-256: against sha256sum of
# the data file, and the same digest through OpenSSL (which the node uses too).
"$tool" check "$node" big
interleaved_json "$work/check.json" 5 1 true \
  "sha256sum $aes" \
  "$tool check $node big" \
  "openssl dgst -sha256 $aes"
rss_check=$(peak_rss_kib "$tool" check "$node" big)
rm -f "$work/ref.bin" "$work/ours.bin" "$aes"

# ---- peak memory: a tiny item for the baseline, then twice the file item's size ----
echo tiny >"$node/tiny.bin"
"$tool" insert_file "$node" tiny "" tiny.bin >/dev/null
rss_base=$(peak_rss_kib "$tool" restore "$node" tiny "$work/tiny.out")
head -c $((2 * size_mb * 1024 * 1024)) /dev/urandom >"$node/huge.bin"
"$tool" insert_file "$node" huge "" huge.bin >/dev/null
rm -f "$node/huge.bin"
rss_huge=$(peak_rss_kib "$tool" restore "$node" huge "$work/huge.out")
rm -f "$work/huge.out" "$node/data/local/huge.aes"

# ---- folder item: a copy of the system C headers ----
base="$work/base"
mkdir -p "$base"
cp -a "$tree" "$base/include"
tree_size=$(du -sh "$base/include" | cut -f1)
tree_files=$(find "$base/include" -type f | wc -l)
"$tool" insert_folder "$node" inc "$base" include "" >/dev/null
rm -rf "$base"
key=$(key_of inc)
iv=$(iv_of inc)
aes="$node/data/local/inc.aes"
reference="openssl enc -d -aes-256-ctr -K $key -iv $iv -in $aes | tail -c +9 | tar -xzf - -C $work/ref"
mkdir -p "$work/ref"
bash -c "$reference"
"$tool" restore "$node" inc "$work/ours"
diff -r --no-dereference "$work/ref" "$work/ours" >/dev/null
hyperfine_json "$work/folder.json" --prepare "rm -rf $work/ref $work/ours; mkdir $work/ref; sync" \
  --warmup 1 --runs 5 \
  "$reference" \
  "$tool restore $node inc $work/ours" \
  "$reference && sync -f $work/ref"
rm -rf "$work/ref" "$work/ours"

f_ref=$(median_of "$work/file.json" 0)
f_our=$(median_of "$work/file.json" 1)
f_sync=$(median_of "$work/file.json" 2)
c_ref=$(median_of "$work/check.json" 0)
c_our=$(median_of "$work/check.json" 1)
c_ossl=$(median_of "$work/check.json" 2)
d_ref=$(median_of "$work/folder.json" 0)
d_our=$(median_of "$work/folder.json" 1)
d_sync=$(median_of "$work/folder.json" 2)

echo "## Restoring owned data"
echo
echo "Driver: \`bench/drivers/korvane_tool.cpp restore\` (one restore_owned_data call per"
echo "process). The references use the item's stored key and counter block."
echo
echo "| operation | korvane (s) | reference (s) | reference command | ratio | target |"
echo "|---|---|---|---|---|---|"
echo "| restore, ${size_mb} MiB file item | $f_our ($(spread_of "$work/file.json" 1)) | $f_ref ($(spread_of "$work/file.json" 0)) | \`openssl enc -d -aes-256-ctr -in F -out O\` | $(ratio "$f_our" "$f_ref") (paired $(paired_ratio "$work/file.json" 1 0)) | ≤ 1.1 |"
echo "| | | $f_sync ($(spread_of "$work/file.json" 2)) | the same \`&& sync O\` (on disk, as the restore) | $(ratio "$f_our" "$f_sync") (paired $(paired_ratio "$work/file.json" 1 2)) | |"
echo "| check, the same item | $c_our ($(spread_of "$work/check.json" 1)) | $c_ref ($(spread_of "$work/check.json" 0)) | \`sha256sum D\` of its data file | $(ratio "$c_our" "$c_ref") (paired $(paired_ratio "$work/check.json" 1 0)) | ≤ 1.0 |"
echo "| | | $c_ossl ($(spread_of "$work/check.json" 2)) | \`openssl dgst -sha256 D\` (the digest alone, through the same library) | $(ratio "$c_our" "$c_ossl") (paired $(paired_ratio "$work/check.json" 1 2)) | |"
echo "| restore, folder item of a copy of $tree ($tree_size, $tree_files files) | $d_our ($(spread_of "$work/folder.json" 1)) | $d_ref ($(spread_of "$work/folder.json" 0)) | \`openssl enc -d -aes-256-ctr \\| tail -c +9 \\| tar -xzf -\` | $(ratio "$d_our" "$d_ref") | ≤ 0.8 |"
echo "| | | $d_sync ($(spread_of "$work/folder.json" 2)) | the same \`&& sync -f D\` (on disk, as the restore) | $(ratio "$d_our" "$d_sync") | |"
echo
echo "Machine: $(nproc) cores; a folder restore decrypts on one thread, inflates the archive's"
echo "members on one thread per core (at most 4) and writes the files on one more."
echo "Runs: 5 (+1 warm-up) each; the output is removed and \`sync\` run before every run. The file"
echo "item's restore and check take turns with their references (\`bench/drivers/interleave.py\`);"
echo "load average after each round: restore $(loads_of "$work/file.json"), check $(loads_of "$work/check.json")."
echo "Peak resident memory (GNU time -v): restore of a $((2 * size_mb)) MiB file item $rss_huge KiB;"
echo "of a 5-byte item (the process's baseline) $rss_base KiB; check of the ${size_mb} MiB item $rss_check KiB"
echo "(target < 32768 KiB for each)."
rm -rf "$work"
