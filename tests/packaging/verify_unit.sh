#!/usr/bin/env bash
# systemd-analyze verify on the packaged unit, its ExecStart pointed at the built program, and
# the unit's own promises: a stop timeout longer than the daemon's 5 seconds, restart on failure,
# the sandbox, and a command line the program takes.
# Usage: verify_unit.sh UNIT KORVANE WORK_DIR. Exit status 77 when systemd-analyze is missing.
set -euo pipefail
unit=$1 korvane=$2 work=$3
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
rm -rf "$work" && mkdir -p "$work"
copy="$work/$(basename "$unit")"
sed "s|/usr/local/bin/korvane|$korvane|g" "$unit" >"$copy"
systemd-analyze verify --man=no "$copy"
# The instance form too, as systemctl starts it.
cp "$copy" "$work/korvane@alice.service"
systemd-analyze verify --man=no "$work/korvane@alice.service"

fail() { echo "korvane@.service: $*" >&2; exit 1; }
value() { sed -n "s/^$1=//p" "$unit" | tail -1; }
timeout=$(value TimeoutStopSec)
[[ "$timeout" =~ ^[0-9]+$ ]] && ((timeout > 5)) || fail "TimeoutStopSec=$timeout is not above 5"
[[ $(value Restart) == on-failure ]] || fail "no Restart=on-failure"
for setting in NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes ProtectHome=yes \
  'ReadWritePaths=/var/lib/korvane/%i' 'WorkingDirectory=/var/lib/korvane/%i'; do
  grep -qx "$setting" "$unit" || fail "no $setting"
done
# The program takes the unit's command line (up to the node, which the test has not got).
exec_start=$(value ExecStart)
[[ $exec_start == "/usr/local/bin/korvane --node /var/lib/korvane/%i serve" ]] ||
  fail "unexpected ExecStart=$exec_start"
"$korvane" --node "$work" serve --help >/dev/null || fail "korvane serve --help failed"
echo "ok"
