#!/usr/bin/env bash
# Runs a test program inside its own D-Bus session bus, which starts no service by itself. With
# --notification-daemon it also starts an X display (Xvfb) and dunst on that bus; dunst's context menu is
# answered by the first menu line containing the text of $XDG_RUNTIME_DIR/dunst-menu-choice, when a test
# writes that file. Everything started here is stopped by PID and waited for.
# Usage: with-session-bus.sh [--notification-daemon] program [arguments...]
set -euo pipefail

# Second stage, inside dbus-run-session: the notification daemon, then the test.
if [ "${1:-}" = "--inside-bus" ]; then
    notifications=$2 work=$3
    shift 3
    dunst_pid=""
    stop_dunst() {
        if [ -n "$dunst_pid" ]; then
            kill "$dunst_pid" 2>/dev/null || true
            wait "$dunst_pid" 2>/dev/null || true
        fi
    }
    trap stop_dunst EXIT
    if [ "$notifications" = 1 ]; then
        dunst -config "$work/dunstrc" -verbosity debug >"$work/dunst.log" 2>&1 &
        dunst_pid=$!
        if ! gdbus wait --session --timeout 10 org.freedesktop.Notifications; then
            echo "with-session-bus: dunst did not appear on the bus" >&2
            cat "$work/dunst.log" >&2
            exit 1
        fi
    fi
    status=0
    "$@" || status=$?
    if [ "$status" != 0 ] && [ -n "$dunst_pid" ]; then
        echo "with-session-bus: the test failed; the notification daemon's log follows (drawing left out)" >&2
        grep -vE 'x_get_scale|XEvent|dimensions|render_content|Layout height|set_setting|string_parse|set_from_string|print_rule' \
            "$work/dunst.log" | tail -n 100 >&2
    fi
    exit "$status"
fi

notifications=0
if [ "${1:-}" = "--notification-daemon" ]; then
    notifications=1
    shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--notification-daemon] program [arguments...]" >&2; exit 2; }

work=$(mktemp -d /tmp/pallex-bus.XXXXXX)
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
export NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS

# Allows everything and names no service directories, so nothing is activated behind the test's back.
cat >"$work/session.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

if [ "$notifications" = 1 ]; then
    # Xvfb picks a free display itself and writes its number once it accepts clients.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/display" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -s "$work/display" ]; then
        echo "with-session-bus: Xvfb did not start" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"

    cat >"$work/menu-answer" <<'MENU'
#!/bin/sh
# Stands in for dmenu: picks the first line containing the text the test asked for.
choice="$XDG_RUNTIME_DIR/dunst-menu-choice"
[ -s "$choice" ] || { cat >/dev/null; exit 1; }
grep -m1 -F -- "$(cat "$choice")"
MENU
    chmod +x "$work/menu-answer"
    cat >"$work/dunstrc" <<DUNSTRC
[global]
    dmenu = "$work/menu-answer"
    # Like the desktops' own services, so that bodies are markup and what we escape is exercised.
    markup = full
DUNSTRC
else
    # Without a display no library can launch a stray bus or talk to a real desktop.
    unset DISPLAY WAYLAND_DISPLAY
fi

status=0
dbus-run-session --config-file="$work/session.conf" -- "$0" --inside-bus "$notifications" "$work" "$@" || status=$?
exit "$status"
