#!/usr/bin/env bash
# The peer link: hellos per second over loopback against the limit RSA-4096 signing sets, and
# the resident memory of `korvane serve` idle and with 250 silent connections. Everything runs
# in a private network namespace (loopback only; scripts/bench makes one for every section, and
# this script makes its own when run alone), so no packet leaves the machine, not even the setup
# run's question to the IP responder.
set -euo pipefail
if [[ -z "${KORVANE_BENCH_NETNS:-}" ]]; then
  exec unshare -n env KORVANE_BENCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
source "$(dirname "$0")/lib.sh"

work="$KORVANE_BENCH_WORK/network"
rm -rf "$work"
mkdir -p "$work/server" "$work/client"
for node in server client; do
  cp "$KORVANE_SETUP" "$KORVANE_BUILD/korvane" "$work/$node/"
  (cd "$work/$node" && ./korvane-setup >/dev/null 2>&1)
done
port=46100
"$work/server/korvane" -p port "$port" >/dev/null
"$work/client/korvane" -p port 46101 >/dev/null
key_of() {
  python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select pubkey from rsa order by id desc limit 1").fetchone()[0].strip())' "$1/korvane.db"
}
server_key=$(key_of "$work/server")

"$work/server/korvane" serve --listen 127.0.0.1 >"$work/serve.out" 2>"$work/serve.log" &
serve_pid=$!
trap 'kill $serve_pid 2>/dev/null || true; wait $serve_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q listening "$work/serve.log" && break
  sleep 0.1
done
grep -q listening "$work/serve.log"

rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
hwm_kib() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
sleep 2
idle_kib=$(rss_kib "$serve_pid")

# 250 connections that never send a byte, from 250 addresses, held for 3 s; the daemon keeps the
# newest of them within its cap on unfinished connections and closes the rest.
silent=$(python3 - "$port" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
socks = []
for i in range(250):
    # Each from an address of its own, so that only the total cap applies, not the one per
    # address.
    s = socket.socket()
    s.bind(("127.0.1.%d" % (i + 1), 0))
    s.connect(("127.0.0.1", port))
    socks.append(s)
time.sleep(3)
still = 0
for s in socks:
    s.setblocking(False)
    try:
        if s.recv(1) != b"":
            still += 1
    except BlockingIOError:
        still += 1
    except OSError:
        pass
print(still)
PY
)
silent_kib=$(hwm_kib "$serve_pid")

hello="$KORVANE_BUILD/bench/korvane_hello"
"$hello" "$work/client" 127.0.0.1 "$port" "$server_key" 20 1 >/dev/null # warm-up
runs=()
for _ in 1 2 3 4 5; do
  runs+=("$("$hello" "$work/client" 127.0.0.1 "$port" "$server_key" 200 4 |
    sed -n 's/.*: \([0-9.]*\) hellos\/s.*/\1/p')")
done
hellos=$(printf '%s\n' "${runs[@]}" | sort -g | sed -n 3p)
signs=$(openssl speed -seconds 3 rsa4096 2>/dev/null | awk '/^rsa 4096 bits/ {print $6}')
limit=$(python3 -c 'import sys; print("%.1f" % (float(sys.argv[1]) / 2))' "$signs")

echo "## Peer link"
echo
echo "\`korvane serve --listen 127.0.0.1\` on a node made by \`korvane-setup\`, in a private network"
echo "namespace; the client is \`bench/drivers/korvane_hello.cpp\` (a second node's key, 4 hellos in"
echo "flight, each a new TCP connection with a full TLS 1.3 handshake, both certificates, both"
echo "hello messages and an orderly close). Each hello costs two RSA-4096 signatures, one per side;"
echo "the limit is \`openssl speed rsa4096\` signatures per second on one core, halved."
echo
echo "| measure | value | target |"
echo "|---|---|---|"
echo "| hellos per second (median of 5 runs of 200) | $hellos | |"
echo "| limit: \`openssl speed rsa4096\` signs/s / 2 | $limit ($signs signs/s) | |"
echo "| ratio hellos/s / limit | $(ratio "$hellos" "$limit") | at least 0.50 |"
echo "| resident memory, idle daemon | $((idle_kib / 1024)) MiB ($idle_kib KiB) | at most 32 MiB |"
echo "| peak resident memory with 250 silent connections (250 source addresses) | $((silent_kib / 1024)) MiB ($silent_kib KiB) | at most 64 MiB |"
echo "| silent connections still open after 3 s | $silent of 250 | |"
echo
echo "Hellos per run: ${runs[*]}."
