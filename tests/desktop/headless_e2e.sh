#!/usr/bin/env bash
# brimlet --headless with no display at all: serves the saved settings until SIGINT (status 0),
# refuses what Start refuses (status 1).
#   headless_e2e.sh BRIMLET
set -euo pipefail
brimlet=$1

source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export XDG_CONFIG_HOME=$work/config BRIMLET_HOST_V4=127.0.0.1 BRIMLET_HOST_V6=::1
mkdir -p "$work/bin" "$work/share"
cp "$brimlet" "$work/bin/brimlet"
echo "served headless" >"$work/share/file.txt"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

settings() {
  cat >"$work/bin/Brimlet.json" <<EOF
{"directoryList": ["$work/share"], "userName": "$1", "userPassword": "", "IPv4Port": $port, "IPv6Port": $port, "isGBK": true, "isReadOnly": true, "isAutoStartServer": false}
EOF
}

# Refused: a user name without a password.
settings alice
status=0
timeout 20 "$work/bin/brimlet" --headless >"$log" 2>&1 || status=$?
[[ $status -eq 1 ]] || fail "refused Start exited with $status"
logged "!!! 请设置密码再启动服务 !!!" || fail "no refusal message"

# Served: anonymous, read-only, until SIGINT.
settings ""
timeout 60 "$work/bin/brimlet" --headless >"$log" 2>&1 &
pid=$!
pids+=($pid)
wait_until 20 logged "[FTP IPv4]开始运行" || fail "the server did not start"
python3 - "$port" <<'EOF' || fail "FTP session failed"
import ftplib, io, sys
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", int(sys.argv[1]), timeout=10)
ftp.login()
assert ftp.nlst() == ["file.txt"], ftp.nlst()
data = io.BytesIO()
ftp.retrbinary("RETR file.txt", data.write)
assert data.getvalue() == b"served headless\n", data.getvalue()
try:
    ftp.storbinary("STOR new.txt", io.BytesIO(b"x"))
    raise SystemExit("read-only share accepted an upload")
except ftplib.error_perm:
    pass
ftp.quit()
EOF
kill -INT "$pid"
status=0
wait "$pid" || status=$?
[[ $status -eq 0 ]] || fail "SIGINT ended with status $status"
logged "[FTP IPv4]服务线程已退出" || fail "SIGINT did not stop the server"
logged "编码: GBK" || fail "no start summary"
echo "headless: ok"
