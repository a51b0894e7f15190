#!/usr/bin/env bash
# A sensor's capture streamed over SSH into a pcapng file, end to end: `pallex-cli capture --sensor` against a
# real sshd on 127.0.0.1 running the real resources/rcap.sh (stand-ins for iw, ip and sudo, and a capture tool
# that sends a FRAMES-frame pcap as fast as the connection takes it, then stops the script, so the capture ends
# with the stream), compared with the OpenSSH client doing the same copy: `ssh HOST cat FILE | dumpcap -i - -w OUT` and
# `ssh HOST cat FILE > OUT`. The three run in turn, RUNS rounds (5 unless set), after one warm-up round; each
# output's frames are counted with capinfos. Reports the median wall time and client CPU (user + system of the
# process and its children; sshd's own CPU is not counted) and the per-round ratios, the ciphers both
# connections negotiated (from sshd's log), and the targets met or missed. Needs root (a throw-away account,
# removed on exit); all files on /dev/shm. Exits non-zero only if a build, the set-up or a run fails.
# Usage: [RUNS=5] bench/ssh-stream-compare.sh [FRAMES=1000000]   (builds Release in build-bench/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
frames=${1:-1000000}
runs=${RUNS:-5}

for tool in cmake ninja python3 capinfos dumpcap ssh ssh-keygen /usr/sbin/sshd useradd userdel chpasswd awk sort; do
    command -v "$tool" >/dev/null || { echo "ssh-stream-compare.sh: $tool is not installed" >&2; exit 1; }
done
[[ $(id -u) == 0 ]] || { echo "ssh-stream-compare.sh: needs root (it adds a sensor account)" >&2; exit 1; }

echo "== build (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALLEX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target pallex-cli pallex-generate-capture
cli=$build/src/pallex-cli

# The capture is kept between runs (the same bytes for the same frames); everything else goes on exit.
captures=/dev/shm/pallex-ssh-captures
mkdir -p "$captures"
chmod 755 "$captures"
input=$captures/capture-$frames.pcap
if [[ ! -f $input || $(capinfos -M -c -T -r "$input" 2>/dev/null | cut -f2) != "$frames" ]]; then
    "$build/bench/pallex-generate-capture" "$input" "$frames" 1
fi
chmod 644 "$input"

work=$(mktemp -d /dev/shm/pallex-ssh-stream.XXXXXX)
chmod 755 "$work"
user=pxbench$$
password="Bench pass $$"
sshd_pid=
user_added=0
cleanup() {
    [[ -z $sshd_pid ]] || { kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null; } || true
    if ((user_added)); then
        pkill -KILL -u "$user" 2>/dev/null || true
        for _ in $(seq 50); do pgrep -u "$user" >/dev/null || break; sleep 0.1; done
        userdel -r "$user" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== sshd on 127.0.0.1 for account $user (work in $work)"
home=$work/home
mkdir -p "$work/authorized" "$work/bin" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
useradd -m -d "$home" -s /bin/bash "$user"
user_added=1
printf '%s:%s\n' "$user" "$password" | chpasswd
cp "$work/client_key.pub" "$work/authorized/$user"
# The account's PATH starts with the stand-ins: the interface already is a monitor (type 803), so the script
# only checks its privileges and starts the capture tool, which sends the file and ends.
mkdir -p "$home/.pallex-rcap-test/sysfs/wlan0"
echo 803 >"$home/.pallex-rcap-test/sysfs/wlan0/type"
echo 0x1003 >"$home/.pallex-rcap-test/sysfs/wlan0/flags"
chown -R "$user:$user" "$home/.pallex-rcap-test"
printf '#!/bin/sh\nprintf "phy#0\\n\\tInterface wlan0\\n\\t\\ttype monitor\\n"\n' >"$work/bin/iw"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/ip"
printf '#!/bin/sh\n[ "$1" = -n ] && shift\nexec "$@"\n' >"$work/bin/sudo"
# All of the capture, then the script stopped as a stop stops it: a capture tool that ends by itself is a
# failure (its adapter went away), not the end of the capture.
printf '#!/bin/sh\ncat %q\nkill -TERM "$PPID"\n' "$input" >"$work/bin/tcpdump"
cp "$work/bin/tcpdump" "$work/bin/dumpcap"  # the script prefers dumpcap when the sensor has one
chmod 755 "$work/bin/"*
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication yes
PubkeyAuthentication yes
KbdInteractiveAuthentication no
AuthorizedKeysFile $work/authorized/%u
PermitRootLogin no
LogLevel DEBUG1
SetEnv PATH=$work/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
EOF
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    kill -0 "$sshd_pid" 2>/dev/null || { cat "$work/sshd.log" >&2; exit 1; }
    sleep 0.05
done

# pallex-cli: private preferences, known hosts and cache; no keyring or agent. The sensor is registered once.
export XDG_CONFIG_HOME=$work/cli/config XDG_DATA_HOME=$work/cli/data XDG_CACHE_HOME=$work/cli/cache
export HOME=$work/cli DBUS_SESSION_BUS_ADDRESS=disabled:
unset SSH_AUTH_SOCK
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
"$cli" sensors add "Bench Sensor" 127.0.0.1 "$port" >/dev/null
printf '%s\n' "$password" >"$work/password"
ssh_command=(ssh -F /dev/null -i "$work/client_key" -p "$port" -o IdentitiesOnly=yes -o BatchMode=yes
    -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=accept-new "$user@127.0.0.1")

out=$work/out
names=(ours dumpcap cat)
declare -A labels=(
    [ours]="pallex-cli capture --sensor (libssh, rcap.sh)"
    [dumpcap]="ssh cat | dumpcap -i - -w (pcapng)"
    [cat]="ssh cat > file (pcap copy)"
)
args_for() {  # name: sets cmd to the program and its arguments, writing into $out
    case $1 in
        ours) cmd=("$cli" capture --sensor "Bench Sensor" --interface wlan0 --channel 6 --yes-trust-host-key
            --user "$user" --password-stdin --output "$out" --quiet) ;;
        dumpcap) cmd=(sh -c "$(printf '%q ' "${ssh_command[@]}") cat $(printf '%q' "$input") |
            dumpcap -q -i - -w $(printf '%q' "$out/out.pcapng")") ;;
        cat) cmd=(sh -c "$(printf '%q ' "${ssh_command[@]}") cat $(printf '%q' "$input") >$(printf '%q' "$out/out.pcap")") ;;
    esac
}
run() {  # name: one measured run into an empty output folder, its frames counted; sets line to "wall cpu"
    rm -rf "$out" && mkdir "$out"
    args_for "$1"
    # A failed run stops the script. CPU: user + system of the command and the children it waited for.
    line=$(python3 "$root/bench/measure.py" --stdin "$work/password" --stderr "$work/run.log" "${cmd[@]}" |
        awk '{printf "%s %.6f", $1, $2 + $3}')
    local files written
    files=$(find "$out" -type f | wc -l)
    written=$(find "$out" -type f -exec capinfos -M -T -r -c {} + | awk -F'\t' '{n += $2} END {print n + 0}')
    if [[ $files != 1 || $written != "$frames" ]]; then
        echo "ssh-stream-compare.sh: $1 wrote $written frames in $files files, not $frames in one" >&2
        cat "$work/run.log" >&2
        exit 1
    fi
}

# The warm-up round also tells which cipher each connection chose (sshd logs the key exchange's outcome).
declare -A ciphers
echo "== warm-up round (page cache, host key, dynamic loader, CPU frequency)"
for name in "${names[@]}"; do
    from=$(($(wc -l <"$work/sshd.log") + 1))
    run "$name"
    # "server->client cipher: X MAC: Y compression: Z", once per distinct choice (ours may connect twice).
    ciphers[$name]=$(tail -n "+$from" "$work/sshd.log" |
        awk '/kex: server->client cipher:/ {
                sub(/.*kex: server->client cipher: /, ""); sub(/ compression: .*/, ""); sub(/ MAC: <implicit>/, "")
                if (!seen[$0]++) {printf "%s%s", sep, $0; sep = ", "}
            }')
done

echo "== $runs rounds of $frames frames (load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs)"
: >"$work/rounds"
for ((i = 1; i <= runs; i++)); do
    round=
    for name in "${names[@]}"; do
        run "$name"
        round+="$line "
    done
    echo "$round" >>"$work/rounds"
    read -r ow oc dw dc cw cc <<<"$round"
    printf 'round %d: ours %6.3f s (cpu %6.3f)   dumpcap pipe %6.3f s (cpu %6.3f)   ssh cat %6.3f s (cpu %6.3f)\n' \
        "$i" "$ow" "$oc" "$dw" "$dc" "$cw" "$cc"
done

median() {  # awk expression over a round's fields ($1 our wall, $2 our cpu, $3 $4 dumpcap's, $5 $6 cat's)
    awk "{print $1}" "$work/rounds" | sort -g |
        awk '{v[NR] = $1} END {printf "%g\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

echo
echo "Summary ($runs rounds of $frames frames; load average now $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs)"
echo "CPU: user + system of the client side (the process and its children); ratios are medians of per-round ratios."
printf '%-48s %12s %12s %14s\n' "" "wall s (med)" "CPU s (med)" "ns/frame wall"
column=1
for name in "${names[@]}"; do
    wall=$(median "\$$column")
    cpu=$(median "\$$((column + 1))")
    printf '%-48s %12.3f %12.3f %14.1f\n' "${labels[$name]}" "$wall" "$cpu" \
        "$(awk -v w="$wall" -v n="$frames" 'BEGIN {print w / n * 1e9}')"
    column=$((column + 2))
done
echo
echo "Cipher from the sensor to the client (sshd's log; MAC shown unless the cipher carries its own)"
for name in "${names[@]}"; do printf '  %-46s %s\n' "${labels[$name]}" "${ciphers[$name]:-(not logged)}"; done

speedup=$(median '$3 / $1')
versus_cat=$(median '$1 / $5')
cpu_versus_dumpcap=$(median '$2 / $4')
cpu_versus_cat=$(median '$2 / $6')
echo
printf '%-70s %8.2f\n' "CPU of ours over the dumpcap pipe's" "$cpu_versus_dumpcap"
printf '%-70s %8.2f\n' "CPU of ours over ssh cat's" "$cpu_versus_cat"
echo
echo "Targets"
check() {  # description, figure, comparison (>= or <=), limit
    local verdict
    verdict=$(awk -v f="$2" -v op="$3" -v l="$4" 'BEGIN {print ((op == ">=") ? f >= l : f <= l) ? "met" : "MISSED"}')
    printf '%-70s %8.2f (%s %s)  %s\n' "$1" "$2" "$3" "$4" "$verdict"
}
check "speed-up of ours over the dumpcap pipe (its wall time over ours)" "$speedup" ">=" 5
check "ours against ssh cat (our wall time over its)" "$versus_cat" "<=" 1.25
