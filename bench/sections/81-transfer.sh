#!/usr/bin/env bash
# Bulk transfer over loopback: 256 MiB each way (one direction after the other) through
# `openssl s_server` / `openssl s_client` with TLS 1.3 as the reference, against one korvane swap
# of a 256 MiB item each way between two `korvane serve` daemons, and the daemon's peak resident
# memory during a 1 GiB transfer. Everything runs in a private network namespace (loopback only;
# scripts/bench makes one for every section, and this script makes its own when run alone).
set -euo pipefail
if [[ -z "${KORVANE_BENCH_NETNS:-}" ]]; then
  exec unshare -r -n env KORVANE_BENCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
source "$(dirname "$0")/lib.sh"

work="$KORVANE_BENCH_WORK/transfer"
rm -rf "$work"
mkdir -p "$work"
size=${KORVANE_TRANSFER_BYTES:-$((256 << 20))}
runs=${KORVANE_TRANSFER_RUNS:-5}

# The payload is made beforehand and read from the page cache: only the transfer is timed.
head -c "$size" /dev/urandom >"$work/payload"
cat "$work/payload" >/dev/null
openssl req -x509 -newkey rsa:4096 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj /CN=bench -days 1 2>/dev/null

# A writer that never writes, held open by this shell: the stdin of the side that only
# receives (s_server and s_client end or stop reading when their stdin ends).
mkfifo "$work/hold"
exec 7<>"$work/hold"

wait_listen() {
  for _ in $(seq 250); do
    ss -ltnH "sport = :$1" | grep -q . && return 0
    sleep 0.02
  done
  echo "nothing listens on port $1" >&2
  return 1
}
now() { date +%s.%N; }
seconds_since() { python3 -c 'import sys; print("%.4f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$1" "$(now)"; }

# openssl_once DIRECTION PORT: seconds to move the payload from the client to the server
# ("up") or from the server to the client ("down"), from the client's start until the
# receiving side has written the last byte to a file. Checks that the bytes arrived whole.
# s_server's standard input stalls on bulk data, so it sends with its -WWW mode (the file of an
# HTTP/1.0 GET, after a short header), after which it closes the connection.
openssl_once() {
  local direction=$1 port=$2 received="$work/received"
  rm -f "$received"
  local server=(openssl s_server -accept "127.0.0.1:$port" -cert "$work/cert.pem"
    -key "$work/key.pem" -tls1_3 -naccept 1 -quiet)
  local client=(openssl s_client -connect "127.0.0.1:$port" -tls1_3 -quiet -ign_eof)
  local server_pid client_pid start
  if [[ $direction == up ]]; then
    local rx="$work/rx"
    rm -f "$rx"
    mkfifo "$rx"
    head -c "$size" <"$rx" >"$received" &
    local head_pid=$!
    "${server[@]}" <&7 >"$rx" 2>/dev/null &
    server_pid=$!
    wait_listen "$port"
    start=$(now)
    "${client[@]}" <"$work/payload" >/dev/null 2>&1 &
    client_pid=$!
    wait "$head_pid"
    seconds_since "$start"
    kill "$server_pid" "$client_pid" 2>/dev/null || true
    wait "$server_pid" "$client_pid" 2>/dev/null || true
    rm -f "$rx"
  else
    (cd "$work" && exec "${server[@]}" -WWW <&7 >/dev/null 2>&1) &
    server_pid=$!
    wait_listen "$port"
    start=$(now)
    printf 'GET /payload HTTP/1.0\r\n\r\n' | "${client[@]}" >"$received" 2>/dev/null
    seconds_since "$start"
    wait "$server_pid" 2>/dev/null || true
    tail -c "$size" "$received" >"$received.body"
    mv "$received.body" "$received"
  fi
  cmp -s "$received" "$work/payload" || {
    echo "openssl $direction: the payload did not arrive whole" >&2
    return 1
  }
  rm -f "$received"
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

# The copy pieces alone (no network): what the file side of a transfer costs in CPU.
copy_lines=$("$KORVANE_BUILD/bench/korvane_copy" "$work/payload" "$work/copy")
rm -rf "$work/copy"

# ---- korvane: one swap of a 256 MiB item each way between two `korvane serve` daemons ----
# Two node directories made once (key pairs, settings); each run starts from fresh copies of
# them, inserts the items (not timed), starts both daemons and introduces them. The time is the
# one the offering daemon logs for the whole swap: its offer, both copies with their checks,
# fsyncs and renames, and both confirmations.
for node in a b; do
  mkdir -p "$work/template/$node"
  cp "$KORVANE_SETUP" "$KORVANE_BUILD/korvane" "$work/template/$node/"
  (cd "$work/template/$node" && ./korvane-setup --generate >/dev/null 2>&1 </dev/null)
done
korvane_port=46400
setting() { "$1/korvane" -p "$2" "$3" >/dev/null; }

# swap_once SIZE_A SIZE_B: prints the logged seconds of one swap, then the peak resident memory
# (KiB) of the daemon that received the item of SIZE_A.
swap_once() {
  local run="$work/run" pids=() a_port=$korvane_port b_port=$((korvane_port + 1))
  korvane_port=$((korvane_port + 2))
  rm -rf "$run"
  cp -a "$work/template" "$run"
  setting "$run/a" ip 127.0.0.1
  setting "$run/a" port "$a_port"
  setting "$run/b" ip 127.0.0.2
  setting "$run/b" port "$b_port"
  local node size
  for node in a b; do
    setting "$run/$node" scheduler_wait_msec 100
    setting "$run/$node" swicharoo_file_maxsize_kb 2097152
    if [[ $node == a ]]; then size=$1; else size=$2; fi
    head -c "$size" /dev/urandom >"$run/$node.in"
    "$run/$node/korvane" insert "item_$node" "$run/$node.in" --quiet >/dev/null
    rm -f "$run/$node.in"
    "$run/$node/korvane" fingers "item_$node" --want 1 >/dev/null
  done
  "$run/a/korvane" serve --listen 127.0.0.1 >/dev/null 2>"$run/a.log" &
  pids+=($!)
  "$run/b/korvane" serve --listen 127.0.0.2 >/dev/null 2>"$run/b.log" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q listening "$run/a.log" && grep -q listening "$run/b.log" && break
    sleep 0.05
  done
  "$run/b/korvane" peer add 127.0.0.1 "$a_port" "$("$run/a/korvane" pubkey)" >/dev/null
  local line=""
  for _ in $(seq 1200); do
    line=$(grep -h 'Scheduler: swap of "item_.*placed' "$run/a.log" "$run/b.log" | head -1 || true)
    [[ -n $line ]] && break
    sleep 0.1
  done
  [[ -n $line ]] || { echo "no swap within two minutes" >&2; kill "${pids[@]}"; return 1; }
  sleep 0.5
  echo "$line" | sed -n 's/.*(\([0-9.]*\) s)$/\1/p'
  sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/${pids[1]}/status"
  kill "${pids[@]}"
  wait "${pids[@]}" 2>/dev/null || true
  rm -rf "$run"
}

# openssl and korvane take turns, run by run, so that a change of load on a shared machine
# weighs on both alike; the one-minute load average before each run goes into the report.
up=() down=() both=() swaps=() ratios=() loads=()
port=46300
for _ in $(seq "$runs"); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  u=$(openssl_once up "$port")
  d=$(openssl_once down $((port + 1)))
  port=$((port + 2))
  up+=("$u") down+=("$d")
  b=$(python3 -c 'import sys; print("%.4f" % (float(sys.argv[1]) + float(sys.argv[2])))' "$u" "$d")
  both+=("$b")
  mapfile -t out < <(swap_once "$size" "$size")
  swaps+=("${out[0]}")
  ratios+=("$(ratio "${out[0]}" "$b")")
done
reference=$(median "${both[@]}")
korvane_swap=$(median "${swaps[@]}")
# A 1 GiB item one way (a small one back): the receiving daemon's peak resident memory
# (KORVANE_TRANSFER_BIG_BYTES=0 leaves it out).
korvane_hwm_kib=""
big=${KORVANE_TRANSFER_BIG_BYTES:-$((1 << 30))}
if ((big > 0)); then
  mapfile -t out < <(swap_once "$big" 4096)
  korvane_hwm_kib=${out[1]}
fi

echo "## Bulk transfer"
echo
echo "$((size >> 20)) MiB of random bytes, made beforehand, each way over 127.0.0.1 in a private network"
echo "namespace, one direction after the other. Reference: \`openssl s_server\` and"
echo "\`openssl s_client\` with TLS 1.3 (an RSA-4096 certificate), the receiving side writing the"
echo "bytes to a file (without fsync); timed from the client's start (so with its connection and"
echo "handshake) until the last byte is written; nothing is hashed. korvane: the time the offering"
echo "daemon logs for the swap, from its offer (after connection, handshake and hellos) to the"
echo "holder's last confirmation, so with the SHA-256 of each copy on both sides, the copy layer, and"
echo "each copy's fsync, rename, folder fsync and record before it is confirmed."
echo
echo "| measure | value | target |"
echo "|---|---|---|"
echo "| openssl, 256 MiB up then down (median of $runs) | $reference s | |"
if [[ -n "$korvane_swap" ]]; then
  echo "| korvane, one swap of a 256 MiB item each way (median of $runs) | $korvane_swap s | |"
  echo "| ratio korvane / openssl | $(ratio "$korvane_swap" "$reference") | at most 1.50 |"
else
  echo "| korvane, one swap of a 256 MiB item each way | not measured yet | |"
fi
if [[ -n "$korvane_hwm_kib" ]]; then
  echo "| peak resident memory of a daemon during a 1 GiB transfer | $((korvane_hwm_kib / 1024)) MiB ($korvane_hwm_kib KiB) | at most 64 MiB |"
else
  echo "| peak resident memory of a daemon during a 1 GiB transfer | not measured yet | at most 64 MiB |"
fi
echo
echo "The copy pieces alone, one side after the other in one thread (\`bench/drivers/korvane_copy.cpp\`,"
echo "1 MiB pieces, CPU time):"
echo
sed 's/^/- /' <<<"$copy_lines"
echo
echo "Runs in turn (openssl up and down, then one korvane swap), one-minute load average before"
echo "each: openssl up ${up[*]}; down ${down[*]}; korvane ${swaps[*]}; ratio per run"
echo "${ratios[*]}; load ${loads[*]}."
