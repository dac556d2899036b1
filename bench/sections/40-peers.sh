#!/usr/bin/env bash
# Peer, finger and swap lookups on a node at scale (10,000 peers, 10,000 owned items with their
# data files, 100,000 fingers, and 200,000 to show how each cost follows the finger table).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

work="$KORVANE_BENCH_WORK/peers"
mkdir -p "$work"
json="$work/peers.json"
KORVANE_BENCH_WORK="$work" "$KORVANE_BENCH" --benchmark_filter='^BM_Peers' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json >/dev/null 2>&1

echo "## Peers, fingers and the swap candidate choice"
echo
echo "Node: 10,000 peers (key texts of 1,100 hex digits, half of them reached), 10,000 owned"
echo "items at versions 1 to 3 with an encrypted data file each, 200 shared files, and 100,000 or"
echo "200,000 fingers spread at random over items and peers (about 10 or 20 per item, wanted 10)."
echo "The finger table has no index on \`dataid\` (the schema is fixed), so one pass over it is the"
echo "floor for any question about one item: the first row measures that pass."
echo "Medians of 5 repetitions (\`korvane_bench --benchmark_filter=^BM_Peers\`, \`bench/peers_bench.cpp\`)."
echo
python3 - "$json" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name, arg = b["run_name"].split("/")
    rows.setdefault(name, {})[int(arg)] = (b["real_time"], b["cpu_time"])  # microseconds
labels = {
    "BM_PeersFingerScan": "one pass over `finger` (`SELECT COUNT(*) ... WHERE dataid = ?`)",
    "BM_PeersFingerScanUnmapped": "the same pass without a memory map (as before `mmap_size`)",
    "BM_PeersGetNumberOfFingers": "`get_number_of_fingers`",
    "BM_PeersGetAddressListAsDict": "`get_address_list_as_dict`",
    "BM_PeersGetStaleDataFingers": "`get_stale_data_fingers`",
    "BM_PeersGetRandomNodeId": "`get_random_node_id`",
    "BM_PeersGetNodeid": "`get_nodeid` (a part of the choice below: one pass over `node`)",
    "BM_PeersSwapCandidate": "`get_valid_dataid_needing_finger_for_swicharoo` (100 kB peer file)",
    "BM_PeersSwapCandidateAllRefused": "the same, every draw refused (49 draws)",
    "BM_PeersSwapCandidateQueryPerStep": "for comparison: that worst case as one query per step",
}
scan = rows["BM_PeersFingerScan"][100000][1]
print("| operation | 100k fingers: wall / CPU (µs) | 200k fingers: wall / CPU (µs) | CPU growth 100k→200k | CPU in passes over `finger` at 100k |")
print("|---|---|---|---|---|")
for name, label in labels.items():
    r = rows.get(name)
    if not r:
        continue
    (w1, c1), (w2, c2) = r[100000], r[200000]
    print("| %s | %.0f / %.0f | %.0f / %.0f | %.2f | %.2f |" % (
        label, w1, c1, w2, c2, c2 / c1, c1 / scan))
mapped = rows["BM_PeersFingerScan"][100000][1]
unmapped = rows["BM_PeersFingerScanUnmapped"][100000][1]
print()
print("Node database connections map the file (`PRAGMA mmap_size`): a pass over 100,000 fingers")
print("takes %.2f of the CPU time it takes without the map (target ≤ 0.6)." % (mapped / unmapped))
PY
echo
echo "Load average while this ran: $(cut -d' ' -f1-3 /proc/loadavg) (CPU time is the steadier figure on a shared machine)."
rm -rf "$work"
