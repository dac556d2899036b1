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
size=$((256 << 20))
runs=5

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

up=() down=() both=()
port=46300
for _ in $(seq "$runs"); do
  u=$(openssl_once up "$port")
  d=$(openssl_once down $((port + 1)))
  port=$((port + 2))
  up+=("$u") down+=("$d")
  both+=("$(python3 -c 'import sys; print("%.4f" % (float(sys.argv[1]) + float(sys.argv[2])))' "$u" "$d")")
done
reference=$(median "${both[@]}")

# The copy pieces alone (no network): what the file side of a transfer costs in CPU.
copy_lines=$("$KORVANE_BUILD/bench/korvane_copy" "$work/payload" "$work/copy")
rm -rf "$work/copy"

# ---- korvane: one swap of a 256 MiB item each way between two `korvane serve` daemons ----
# MEASUREMENT OF THE SWAP GOES HERE, once swaps run over the wire: two node directories with
# their daemons on 127.0.0.1 and 127.0.0.2, a 256 MiB item inserted on each, and the time from
# the start of the swap until both verified copies are installed (median of $runs), into
# `korvane_swap` (seconds); the daemon's VmHWM (/proc/PID/status) while it receives a 1 GiB
# copy, into `korvane_hwm_kib`. Until then both stay empty and the report says so.
korvane_swap=""
korvane_hwm_kib=""

echo "## Bulk transfer"
echo
echo "256 MiB of random bytes, made beforehand, each way over 127.0.0.1 in a private network"
echo "namespace, one direction after the other. Reference: \`openssl s_server\` and"
echo "\`openssl s_client\` with TLS 1.3 (an RSA-4096 certificate), the receiving side writing the"
echo "bytes to a file (without fsync); timed from the client's start until the last byte is written."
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
echo "openssl seconds per run, up: ${up[*]}; down: ${down[*]}."
