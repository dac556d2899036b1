#!/usr/bin/env bash
# Inserting owned data and the data folder accounting, as whole processes, against the standard
# tools doing the same work: openssl and a plain dd copy for a file, tar | gzip -9 | openssl for
# a folder, du for the shared data total. KORVANE_BENCH_FILE_MIB (default 1024) and
# KORVANE_BENCH_TREE (default /usr/include) shrink the work for a quick check of the script.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

work="$KORVANE_BENCH_WORK/insert"
rm -rf "$work"
mkdir -p "$work"
tool="$KORVANE_BUILD/bench/korvane_tool"
node="$work/node"
mkdir -p "$node"
"$tool" init "$node" >/dev/null
key=$(openssl rand -hex 32)
iv=$(openssl rand -hex 16)

file_mib=${KORVANE_BENCH_FILE_MIB:-1024}
tree=${KORVANE_BENCH_TREE:-/usr/include}
cores=$(nproc)

# ---- insert_file of 1 GiB ----
big="$node/big.bin"
head -c $((file_mib * 1024 * 1024)) /dev/urandom >"$big"
"$tool" insert_file "$node" big "" big.bin >/dev/null
# The stored form must be what it claims before it is timed: openssl decrypts it to the input.
stored_key=$(sqlite3 "$node/korvane.db" "SELECT key FROM data_owned WHERE name = 'big'")
stored_iv=$(sqlite3 "$node/korvane.db" "SELECT iv FROM data_owned WHERE name = 'big'")
openssl enc -d -aes-256-ctr -K "$stored_key" -iv "$stored_iv" -in "$node/data/local/big.aes" |
  tail -c +9 | cmp -s - "$big"
# Each run writes 1 GiB; `sync` first, so no run pays for the previous run's write-back. The
# commands take turns (a round runs each once), so that the load of a shared machine falls on
# all of them alike. The last one is the floor of any insertion that hashes its data file:
# SHA-256 alone over the same number of bytes, with the same library.
interleaved_json "$work/file.json" 7 1 sync \
  "openssl enc -aes-256-ctr -K $key -iv $iv -in $big -out $work/openssl.aes" \
  "$tool insert_file $node big '' big.bin" \
  "dd if=$big of=$work/copy.bin bs=1M status=none" \
  "dd if=$big of=$work/copy.bin bs=1M status=none conv=fsync" \
  "openssl dgst -sha256 $node/data/local/big.aes"
rss=$(peak_rss_kib "$tool" insert_file "$node" big "" big.bin)
rm -f "$big" "$work/openssl.aes" "$work/copy.bin" "$node/data/local/big.aes"

# ---- insert_folder of a source tree ----
base="$work/base"
mkdir -p "$base"
cp -a "$tree" "$base/include"
tree_size=$(du -sh "$base/include" | cut -f1)
tree_files=$(find "$base/include" -type f | wc -l)
"$tool" insert_folder "$node" inc "$base" include "" >/dev/null
hyperfine_json "$work/folder.json" --prepare sync --warmup 1 --runs 5 \
  "cd $base && tar --format=gnu -cf - include | gzip -9 | openssl enc -aes-256-ctr -K $key -iv $iv >$work/tool.tar.gz.aes" \
  "$tool insert_folder $node inc $base include ''"
size_ref=$(stat -c %s "$work/tool.tar.gz.aes")
size_our=$(stat -c %s "$node/data/local/inc.aes")
folder_rss=$(peak_rss_kib "$tool" insert_folder "$node" inc "$base" include "")
# The stored archive against gzip -9 of the very same tar stream: the compressor alone.
inc_key=$(sqlite3 "$node/korvane.db" "SELECT key FROM data_owned WHERE name = 'inc'")
inc_iv=$(sqlite3 "$node/korvane.db" "SELECT iv FROM data_owned WHERE name = 'inc'")
openssl enc -d -aes-256-ctr -K "$inc_key" -iv "$inc_iv" -in "$node/data/local/inc.aes" |
  tail -c +9 >"$work/inc.tar.gz"
gzip -t "$work/inc.tar.gz"
gz_our=$(stat -c %s "$work/inc.tar.gz")
gz_ref=$(gzip -dc "$work/inc.tar.gz" | gzip -9 | wc -c)
rm -rf "$base" "$work/tool.tar.gz.aes" "$work/inc.tar.gz"

# ---- get_shared_files_size over 100,000 files ----
# Both walk the same tree: the owned folder is moved out of du's way.
mv "$node/data/local" "$work/local"
total=$(python3 - "$node/data" <<'PY'
import os, sys
root, total = sys.argv[1], 0
for folder in range(1, 101):
    path = os.path.join(root, str(folder))
    os.makedirs(path, exist_ok=True)
    for i in range(1000):
        size = (folder * 7919 + i * 104729) % 4096
        with open(os.path.join(path, "f%d" % i), "wb") as f:
            f.write(b"x" * size)
        total += size
print(total)
PY
)
test "$("$tool" shared_size "$node")" = "$total"
hyperfine_json "$work/size.json" --warmup 2 --runs 15 \
  "du -sb $node/data" "$tool shared_size $node"

f_ref=$(median_of "$work/file.json" 0)
f_our=$(median_of "$work/file.json" 1)
f_dd=$(median_of "$work/file.json" 2)
f_ddsync=$(median_of "$work/file.json" 3)
f_sha=$(median_of "$work/file.json" 4)
d_ref=$(median_of "$work/folder.json" 0)
d_our=$(median_of "$work/folder.json" 1)
s_ref=$(median_of "$work/size.json" 0)
s_our=$(median_of "$work/size.json" 1)

echo "## Inserting owned data and data folder accounting"
echo
echo "Driver: \`bench/drivers/korvane_tool.cpp\` (one library call per process; the node"
echo "directory is program and working directory). Key and counter block of the tools: random."
echo
echo "| operation | korvane (s) | reference (s) | reference command | ratio | target |"
echo "|---|---|---|---|---|---|"
echo "| \`insert_file\`, $file_mib MiB random file | $f_our ($(spread_of "$work/file.json" 1)) | $f_ref ($(spread_of "$work/file.json" 0)) | \`openssl enc -aes-256-ctr -in F -out O\` | $(ratio "$f_our" "$f_ref") (paired $(paired_ratio "$work/file.json" 1 0)) | ≤ 0.6 |"
echo "| \`insert_file\`, the same file | $f_our ($(spread_of "$work/file.json" 1)) | $f_dd ($(spread_of "$work/file.json" 2)) | \`dd if=F of=O bs=1M\` (a plain copy) | $(ratio "$f_our" "$f_dd") (paired $(paired_ratio "$work/file.json" 1 2)) | ≤ 1.15 |"
echo "| \`insert_file\`, the same file | $f_our ($(spread_of "$work/file.json" 1)) | $f_ddsync ($(spread_of "$work/file.json" 3)) | \`dd if=F of=O bs=1M conv=fsync\` (a copy as durable as the insertion) | $(ratio "$f_our" "$f_ddsync") (paired $(paired_ratio "$work/file.json" 1 3)) | ≤ 1.10 |"
echo "| \`insert_file\`, the same file | $f_our ($(spread_of "$work/file.json" 1)) | $f_sha ($(spread_of "$work/file.json" 4)) | \`openssl dgst -sha256 D\` of its data file (the digest alone) | $(ratio "$f_our" "$f_sha") (paired $(paired_ratio "$work/file.json" 1 4)) | – |"
echo "| \`insert_folder\`, copy of $tree ($tree_size, $tree_files files) | $d_our ($(spread_of "$work/folder.json" 1)) | $d_ref ($(spread_of "$work/folder.json" 0)) | \`tar --format=gnu -cf - DIR \\| gzip -9 \\| openssl enc -aes-256-ctr\` | $(ratio "$d_our" "$d_ref") | ≤ 0.6 |"
echo "| \`insert_folder\`, archive size (bytes) | $gz_our | $gz_ref | \`gzip -9\` of the same tar stream | $(ratio "$gz_our" "$gz_ref") | ≤ 1.01 |"
echo "| \`get_shared_files_size\`, 100,000 files in 100 folders | $s_our ($(spread_of "$work/size.json" 1)) | $s_ref ($(spread_of "$work/size.json" 0)) | \`du -sb\` | $(ratio "$s_our" "$s_ref") | ≤ 1.5 |"
echo
echo "Machine: $cores cores; \`insert_folder\` deflates on all of them."
echo "\`insert_file\` makes its data durable (fsync before the row is written) and plain \`dd\`"
echo "does not; on this machine the fsync of 1 GiB is bounded by the disk's write speed, so the"
echo "row against \`dd conv=fsync\` shows what the encryption itself costs."
echo "Runs: file 7 rounds (+1 warm-up) with the five commands in turns (\`bench/drivers/interleave.py\`),"
echo "folder 5 (+1), size 15 (+2); \`sync\` before every file and folder run. Load average after"
echo "each file round: $(loads_of "$work/file.json"). Paired: the median over the rounds of korvane's"
echo "time over the reference's in the same round."
echo "Encrypted archive size: korvane $size_our bytes, the pipeline $size_ref bytes."
echo "Peak resident memory (GNU time -v): \`insert_file\` of the $file_mib MiB file $rss KiB"
echo "(target < 32768 KiB, whatever the file's size), \`insert_folder\` $folder_rss KiB (target ≤ 65536"
echo "KiB, whatever the folder's size)."
rm -rf "$work"
