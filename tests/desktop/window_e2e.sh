#!/usr/bin/env bash
# The real program under Xvfb (150 % scale) with a tray host: Start with a click, download and
# upload with curl, close to the tray while serving, show again from the tray, Stop, Exit from
# the tray menu; then the exit status and the saved settings; then auto-start from those
# settings (hidden in the tray, serving) and SIGTERM. A screenshot of the window is left in
# ARTIFACTS.
#   window_e2e.sh BRIMLET X11_CLOSE_WINDOW ARTIFACTS
set -euo pipefail
brimlet=$1
closer=$2
artifacts=$3

source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

# A child that has ended is a zombie until waited for, which kill -0 still finds.
ended() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [[ -z $state || $state == Z* ]]
}

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$1"
}

mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config
unset WAYLAND_DISPLAY QT_QPA_PLATFORM QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS BRIMLET_SCALE_PERCENT

# --- X server at 150 %, and a tray host.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_until 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n 1 "$work/display")
echo "Xft.dpi: 144" | xrdb -merge
trayer --edge bottom --align left --widthtype percent --width 100 >"$work/trayer.log" 2>&1 &
pids+=($!)
panel=$(timeout 10 xdotool search --sync --classname panel | head -n 1) || fail "no tray host"

# --- The program in a directory of its own, so its settings file lives there.
mkdir -p "$work/bin" "$work/share"
cp "$brimlet" "$work/bin/brimlet"
echo "hello from the share" >"$work/share/hello.txt"
echo "uploaded by curl" >"$work/up.txt"
port4=$(free_port 127.0.0.1)
port6=$(free_port ::1)
cat >"$work/bin/Brimlet.json" <<EOF
{"directoryList": ["$work/share"], "userName": "alice", "userPassword": "pw", "IPv4Port": $port4, "IPv6Port": $port6, "isGBK": false, "isReadOnly": false, "isAutoStartServer": false}
EOF

BRIMLET_LOG_TEE=1 BRIMLET_HOST_V4=127.0.0.1 BRIMLET_HOST_V6=::1 \
  timeout 120 "$work/bin/brimlet" >"$log" 2>&1 &
brimlet_pid=$!
pids+=($brimlet_pid)

title="Brimlet v1.12 By TAVIK77"
window=$(timeout 20 xdotool search --sync --onlyvisible --name "$title" | head -n 1) ||
  fail "the window did not appear"
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
[[ $geometry == 900x750 ]] || fail "window is $geometry at 150 %, not 900x750"

# --- Start (the button at 15,15 sized 90x37), transfers, screenshot.
xdotool mousemove --window "$window" 60 33 click 1
wait_until 20 logged "[FTP IPv4]开始运行" || fail "Start did not start the IPv4 server"
curl -sS --max-time 20 -u alice:pw "ftp://127.0.0.1:$port4/hello.txt" -o "$work/down.txt" ||
  fail "download failed"
cmp -s "$work/down.txt" "$work/share/hello.txt" || fail "downloaded file differs"
curl -sS --max-time 20 -u alice:pw -T "$work/up.txt" "ftp://127.0.0.1:$port4/up.txt" ||
  fail "upload failed"
cmp -s "$work/up.txt" "$work/share/up.txt" || fail "uploaded file differs"
if logged "[FTP IPv6]开启中..."; then
  wait_until 20 logged "[FTP IPv6]开始运行" || fail "the IPv6 server did not start"
  curl -sS -g --max-time 20 -u alice:pw "ftp://[::1]:$port6/hello.txt" -o "$work/down6.txt" ||
    fail "download over IPv6 failed"
  cmp -s "$work/down6.txt" "$work/share/hello.txt" || fail "IPv6 download differs"
fi
wait_until 10 logged "RETR $work/share/hello.txt completed=1" || fail "no transfer line logged"
sleep 0.5  # let the pump show the last lines before the picture
import -window "$window" "$artifacts/brimlet-window.png"
[[ $(identify -format %wx%h "$artifacts/brimlet-window.png") == 900x750 ]] ||
  fail "screenshot is not 900x750"

# --- While serving, the close button hides the window to the tray and the servers go on; a
# click on the tray icon shows the window again.
"$closer" "$window" || fail "cannot send WM_DELETE_WINDOW"
wait_until 10 bash -c "! xdotool search --onlyvisible --name '$title' >/dev/null" ||
  fail "closing did not hide the window"
ended "$brimlet_pid" && fail "closing the window ended the program"
curl -sS --max-time 20 -u alice:pw "ftp://127.0.0.1:$port4/up.txt" -o "$work/again.txt" ||
  fail "closing the window stopped the server"
icon=$(xwininfo -tree -id "$panel" | awk '/"brimlet"/ {print $NF; exit}')
[[ $icon =~ ^\+([0-9]+)\+([0-9]+)$ ]] || fail "no tray icon in the tray host"
icon_x=$((BASH_REMATCH[1] + 8))
icon_y=$((BASH_REMATCH[2] + 8))
xdotool mousemove "$icon_x" "$icon_y" click 1
timeout 10 xdotool search --sync --onlyvisible --name "$title" >/dev/null ||
  fail "a click on the tray icon did not show the window"

# --- Stop (the button at 120,15).
xdotool mousemove --window "$window" 165 33 click 1
wait_until 20 logged "[FTP IPv4]服务线程已退出" || fail "Stop did not stop the IPv4 server"
curl -sS --max-time 5 -u alice:pw "ftp://127.0.0.1:$port4/" -o /dev/null 2>/dev/null &&
  fail "still serving after Stop"

# --- Exit from the tray menu: its second item.
before=$(xdotool search --onlyvisible --classname brimlet | sort)
xdotool mousemove "$icon_x" "$icon_y" click 3
wait_until 10 bash -c "comm -13 <(echo '$before') <(xdotool search --onlyvisible --classname brimlet | sort) | grep -q ." ||
  fail "the tray menu did not open"
menu=$(comm -13 <(echo "$before") <(xdotool search --onlyvisible --classname brimlet | sort) | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$menu")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT * 3 / 4)) click 1
status=0
wait_until 30 ended "$brimlet_pid" || fail "Exit did not end the program"
wait "$brimlet_pid" || status=$?
[[ $status -eq 0 ]] || fail "exit status $status"
logged "等待日志线程退出..." || fail "Exit did not stop the log pump"

# --- The saved settings: the same values, the password protected.
saved=$(cat "$work/bin/Brimlet.json")
expected_start="{\"directoryList\": [\"$work/share\"], \"userName\": \"alice\", \"userPassword\": \"enc:v1:"
[[ $saved == "$expected_start"* ]] || fail "saved settings: $saved"
[[ $saved == *"\"IPv4Port\": $port4, \"IPv6Port\": $port6, \"isGBK\": false, \"isReadOnly\": false, \"isAutoStartServer\": false}" ]] ||
  fail "saved settings: $saved"
# --- Auto-start: serving at launch with the window hidden in the tray; SIGTERM exits like Exit.
sed -i 's/"isAutoStartServer": false/"isAutoStartServer": true/' "$work/bin/Brimlet.json"
: >"$log"
BRIMLET_LOG_TEE=1 BRIMLET_HOST_V4=127.0.0.1 BRIMLET_HOST_V6=::1 \
  timeout 120 "$work/bin/brimlet" >"$log" 2>&1 &
brimlet_pid=$!
pids+=($brimlet_pid)
wait_until 20 logged "[FTP IPv4]开始运行" || fail "auto-start did not start the server"
curl -sS --max-time 20 -u alice:pw "ftp://127.0.0.1:$port4/hello.txt" -o /dev/null ||
  fail "auto-started server does not serve (the saved password did not read back?)"
xdotool search --onlyvisible --name "$title" >/dev/null && fail "auto-start showed the window"
wait_until 10 bash -c "xwininfo -tree -id $panel | grep -q '\"brimlet\"'" ||
  fail "no tray icon after auto-start"
kill -TERM "$brimlet_pid"
status=0
wait "$brimlet_pid" || status=$?
[[ $status -eq 0 ]] || fail "SIGTERM ended with status $status"
logged "[FTP IPv4]服务线程已退出" || fail "SIGTERM did not stop the server"
echo "window end-to-end: ok ($artifacts/brimlet-window.png)"
