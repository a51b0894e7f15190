# Remote capture on a Pallex sensor: puts one wireless interface in monitor mode on the requested channel and
# writes 802.11 frames with radiotap headers as a pcap stream to standard output until it is told to stop
# (TERM, which ends it normally). Run by bash, with its environment exported in front of it.
#
# Environment: INTERFACE_NAME (empty: the first wireless interface), CHANNEL_FREQUENCY (MHz), CHANNEL_WIDTH
# (MHz), CENTER_FREQUENCY (MHz), SNAPLEN (bytes, 0 or absent: no limit); USER_INTERFACE_NAME,
# USER_CHANNEL_NUMBER and USER_CHANNEL_WIDTH are only shown in messages.
# Exit status: 0 normal end (stopped), 1 bad input or the account's password has expired, 2 the capture failed,
# 252 no wireless interface, 253 interface already in use, 254 not enough permissions.
#
# Tools are found on the PATH. The interface list is read from /sys/class/net, except that a test account can
# point it at a directory of its own (~/.pallex-rcap-test/sysfs): only the account itself can write there.

fail() {
    status=$1
    shift
    printf '%s\n' "$*" >&2
    exit "$status"
}

is_number() { [[ $1 =~ ^[0-9]+$ ]]; }

interface=${INTERFACE_NAME-}
frequency=${CHANNEL_FREQUENCY-}
width=${CHANNEL_WIDTH-}
center=${CENTER_FREQUENCY-}
snaplen=${SNAPLEN:-0}

if [ -n "$interface" ] && ! [[ $interface =~ ^[A-Za-z0-9_.:-]{1,15}$ ]]; then
    fail 1 "Invalid interface name: $interface"
fi
is_number "$frequency" || fail 1 "Invalid channel frequency: ${frequency:-(none)}"
[ -z "$width" ] || is_number "$width" || fail 1 "Invalid channel width: $width"
[ -z "$center" ] || is_number "$center" || fail 1 "Invalid center frequency: $center"
is_number "$snaplen" || fail 1 "Invalid snapshot length: $snaplen"

sysfs_net=/sys/class/net
if [ -n "${HOME-}" ] && [ -d "$HOME/.pallex-rcap-test/sysfs" ] && [ -O "$HOME/.pallex-rcap-test/sysfs" ]; then
    sysfs_net=$HOME/.pallex-rcap-test/sysfs
fi

command -v iw >/dev/null 2>&1 || fail 252 "The iw tool is not installed on the sensor, so no wireless interface can be used."

if [ -z "$interface" ]; then
    interface=$(iw dev 2>/dev/null | awk '$1 == "Interface" { print $2; exit }')
    [ -n "$interface" ] || fail 252 "No wireless interface was found on the sensor."
fi
[ -e "$sysfs_net/$interface" ] || fail 252 "The sensor has no interface named $interface."

# Privileges: root, or sudo without a password.
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if ! sudo_output=$(sudo -n true 2>&1 </dev/null); then
        if [[ ${sudo_output,,} == *"password has expired"* ]]; then
            fail 1 "$sudo_output"
        fi
        fail 254 "$(id -un) may not capture on this sensor: sudo without a password is not allowed (${sudo_output:-sudo failed})."
    fi
    sudo=(sudo -n)
fi

# Runs a command as root; its error output is kept in $last_error.
privileged() {
    last_error=$("${sudo[@]}" "$@" 2>&1 >/dev/null)
}

means_busy() { [[ ${1,,} == *"busy"* ]]; }

original_type=""
was_up=0
restore() {
    [ -n "$original_type" ] || return 0
    privileged ip link set "$interface" down
    privileged iw dev "$interface" set type "$original_type"
    [ "$was_up" -eq 0 ] || privileged ip link set "$interface" up
    original_type=""
}
capture_pid=""
on_stop() {
    [ -z "$capture_pid" ] || kill -TERM "$capture_pid" 2>/dev/null
    [ -z "$capture_pid" ] || wait "$capture_pid" 2>/dev/null
    [ -z "${errors-}" ] || rm -f "$errors"
    exit 0
}
trap restore EXIT
trap on_stop TERM INT HUP

type_code=$(cat "$sysfs_net/$interface/type" 2>/dev/null)
if [ "$type_code" != 803 ]; then
    # Not yet a monitor: switch it, tune it, and switch it back on every exit.
    current=$(iw dev "$interface" info 2>/dev/null | awk '$1 == "type" { print $2; exit }')
    [ -n "$current" ] || current=managed
    if grep -qw up "$sysfs_net/$interface/operstate" 2>/dev/null ||
        [ "$(($(cat "$sysfs_net/$interface/flags" 2>/dev/null || echo 0) & 1))" -eq 1 ]; then
        was_up=1
    fi
    if ! privileged ip link set "$interface" down; then
        means_busy "$last_error" && fail 253 "The interface $interface is in use: $last_error"
        fail 2 "Cannot take $interface down: $last_error"
    fi
    original_type=$current
    if ! privileged iw dev "$interface" set type monitor; then
        means_busy "$last_error" && fail 253 "The interface $interface is in use: $last_error"
        fail 2 "Cannot put $interface in monitor mode: $last_error"
    fi
    privileged ip link set "$interface" up || fail 2 "Cannot bring $interface up: $last_error"
    tune=(iw dev "$interface" set freq "$frequency")
    if [ -n "$width" ]; then
        tune+=("$width")
        [ -z "$center" ] || tune+=("$center")
    fi
    if ! privileged "${tune[@]}"; then
        means_busy "$last_error" && fail 253 "The interface $interface is in use: $last_error"
        fail 2 "Cannot tune $interface to $frequency MHz (${USER_CHANNEL_WIDTH:-${width:-20} MHz}): $last_error"
    fi
fi

if command -v dumpcap >/dev/null 2>&1; then
    capture=(dumpcap -q -P -i "$interface" -w -)
    [ "$snaplen" -eq 0 ] || capture+=(-s "$snaplen")
else
    command -v tcpdump >/dev/null 2>&1 || fail 2 "Neither dumpcap nor tcpdump is installed on the sensor."
    capture=(tcpdump -U --immediate-mode -i "$interface" -s "$snaplen" -w -)
fi

errors=$(mktemp) || fail 2 "Cannot create a temporary file on the sensor."
# In the background so that TERM is handled at once, not when the capture next returns.
"${sudo[@]}" "${capture[@]}" 2>"$errors" &
capture_pid=$!
wait "$capture_pid"
status=$?
capture_pid=""
# Without the tool's progress lines (dumpcap writes them even with -q).
message=$(tr -d '\r' <"$errors" |
    grep -v -e '^Capturing on ' -e '^File: ' -e '^Packets captured: ' -e '^Packets received/dropped ')
rm -f "$errors"
# Only a capture tool that ended by itself gets here (a stop exits in on_stop), and a live capture ends by
# itself only when something went wrong: dumpcap exits 0 when the adapter is unplugged.
[ "$status" -eq 0 ] && fail 2 "The capture on $interface ended by itself: ${message:-the capture tool gave no reason}"
means_busy "$message" && fail 253 "The interface $interface is in use: $message"
[[ ${message,,} == *"permission"* || ${message,,} == *"not permitted"* ]] && fail 254 "$message"
fail 2 "The capture on $interface failed: ${message:-status $status}"
