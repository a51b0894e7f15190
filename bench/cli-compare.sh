#!/usr/bin/env bash
# pallex-cli replaying a saved capture into pcapng files, against editcap doing the same conversion. Each
# comparison runs our command and editcap's alternately (RUNS times each, 9 unless set), so that load from
# other processes and the placement of threads on cores fall on both alike, and reports the median, min and
# max over the pairs of the speed-up (editcap's wall time over ours) and of our user CPU over editcap's (wall
# and rusage of each run, taken by a small wait4 wrapper). Then peak RSS, and instructions per frame from
# callgrind, each beside the minimal copy loops' (pallex-bench-floor: libpcap's read and dump;
# pallex-bench-write: the packet record, queue and pcapng writer alone). All files on /dev/shm.
# Prints a summary with the targets met or missed; exits non-zero only if a build or a run fails.
# Usage: [RUNS=9] bench/cli-compare.sh [FRAMES=2000000] [CALLGRIND_FRAMES=200000]   (builds Release in build-bench/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
frames=${1:-2000000}
small_frames=${2:-200000}
runs=${RUNS:-9}
split=100000  # frames per file when rotating

for tool in cmake ninja python3 valgrind callgrind_annotate editcap capinfos awk sort; do
    command -v "$tool" >/dev/null || { echo "cli-compare.sh: $tool is not installed" >&2; exit 1; }
done

echo "== build (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALLEX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target pallex-cli pallex-generate-capture pallex-bench-floor pallex-bench-write
cli=$build/src/pallex-cli
bin=$build/bench

# Captures are kept between runs; outputs, preferences and the controller's temporary files are not.
captures=/dev/shm/pallex-cli-captures
mkdir -p "$captures"
work=$(mktemp -d /dev/shm/pallex-cli-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
out=$work/out

measure() { python3 "$root/bench/measure.py" "$@"; }  # "wall user system maxrss-KiB"

capture() {  # frames: prints the path of a capture with that many frames, generated unless already there
    local path=$captures/capture-$1.pcap
    if [[ ! -f $path || $(capinfos -M -c -T -r "$path" 2>/dev/null | cut -f2) != "$1" ]]; then
        "$bin/pallex-generate-capture" "$path" "$1" 1 >&2
    fi
    echo "$path"
}
echo "== captures in $captures"
big=$(capture "$frames")
big_ng=${big%.pcap}.pcapng  # the same frames as pcapng, the format most captures are saved in
[[ -f $big_ng && $big_ng -nt $big ]] || editcap -F pcapng "$big" "$big_ng"
huge=$(capture $((2 * frames)))
small=$(capture "$small_frames")
one=$(capture 1)

declare -A labels=(
    [ours]="pallex-cli, one file"
    [editcap]="editcap -F pcapng"
    [ours-split]="pallex-cli --limit ${split}frames --files 1000"
    [editcap-split]="editcap -F pcapng -c $split"
    [ours-slice]="pallex-cli --slice, one file"
    [ours-ng]="pallex-cli, pcapng input"
    [editcap-ng]="editcap -F pcapng, pcapng input"
    [floor]="libpcap copy loop (pallex-bench-floor)"
    [write]="record + queue + pcapng (pallex-bench-write)"
)
args_for() {  # name input: sets cmd to the program and its arguments, writing into $out
    case $1 in
        ours) cmd=("$cli" capture --read "$2" --output "$out" --quiet) ;;
        editcap) cmd=(editcap -F pcapng "$2" "$out/out.pcapng") ;;
        ours-split) cmd=("$cli" capture --read "$2" --output "$out" --limit "${split}frames" --files 1000 --quiet) ;;
        editcap-split) cmd=(editcap -F pcapng -c "$split" "$2" "$out/out.pcapng") ;;
        ours-slice) cmd=("$cli" capture --read "$2" --output "$out" --slice --quiet) ;;
        ours-ng) cmd=("$cli" capture --read "${2%.pcap}.pcapng" --output "$out" --quiet) ;;
        editcap-ng) cmd=(editcap -F pcapng "${2%.pcap}.pcapng" "$out/out.pcapng") ;;
        floor) cmd=("$bin/pallex-bench-floor" "$2" "$out/out.pcap") ;;
        write) cmd=("$bin/pallex-bench-write" "$2" "$out/out.pcapng") ;;
    esac
}
fresh_output() { rm -rf "$out" && mkdir "$out"; }
run() {  # name input: one measured run into an empty output folder; sets line to its measure line
    fresh_output
    args_for "$1" "$2"
    line=$(measure "${cmd[@]}")  # an assignment, so that a failed run stops the script
}

# Each comparison: ours, the peer it is measured against.
comparisons=(ours:editcap ours-split:editcap-split ours-slice:editcap ours-ng:editcap-ng)
echo "== $runs alternating runs of each comparison on $frames frames (load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs)"
for comparison in "${comparisons[@]}"; do
    ours=${comparison%%:*}
    peer=${comparison##*:}
    : >"$work/pairs.$ours"
    run "$ours" "$big"  # warm-up: page cache, dynamic loader, CPU frequency
    run "$peer" "$big"
    for ((i = 1; i <= runs; i++)); do
        run "$ours" "$big"
        read -r our_wall our_user _ _ <<<"$line"
        ours_line=$line
        run "$peer" "$big"
        read -r peer_wall peer_user _ _ <<<"$line"
        echo "$ours_line $line" >>"$work/pairs.$ours"
        printf '%-16s run %d: %7.3f s (user %6.3f)   %-14s %7.3f s (user %6.3f)\n' "$ours" "$i" "$our_wall" \
            "$our_user" "$peer" "$peer_wall" "$peer_user"
    done
done

echo "== peak RSS on $frames and $((2 * frames)) frames"
declare -A rss
for name in ours ours-split floor write; do
    for input in "$big" "$huge"; do
        run "$name" "$input"
        read -r _ _ _ kib <<<"$line"
        rss[$name,$input]=$(awk -v k="$kib" 'BEGIN {printf "%.1f", k / 1024}')
    done
    echo "$name: ${rss[$name,$big]} MB, ${rss[$name,$huge]} MB"
done

echo "== callgrind on $small_frames frames (and on 1 frame, for the start-up cost)"
callgrind() {  # name input: sets total to the instructions executed
    fresh_output
    args_for "$1" "$2"
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.$1" "${cmd[@]}" >/dev/null 2>"$work/cg.log" || {
        cat "$work/cg.log" >&2
        exit 1
    }
    total=$(awk '/^summary:/ {print $2}' "$work/cg.$1")
}
declare -A instructions
for name in ours editcap floor write; do
    callgrind "$name" "$one"
    start_up=$total
    callgrind "$name" "$small"
    written=$(find "$out" -type f -exec capinfos -M -T -r -c {} + | awk -F'\t' '{n += $2} END {print n}')
    if [[ $written != "$small_frames" ]]; then
        echo "cli-compare.sh: $name wrote $written frames, not $small_frames" >&2
        exit 1
    fi
    instructions[$name]=$(awk -v t="$total" -v s="$start_up" -v n="$small_frames" \
        'BEGIN {printf "%.0f", (t - s) / (n - 1)}')
    echo "$name: $total instructions, $start_up on one frame"
done
echo "pallex-cli on $small_frames frames, top functions by own instructions:"
callgrind_annotate "$work/cg.ours" | awk '/file:function/ {on = 1; next} on && NF && !/^-+$/ && n++ < 15'

# Statistics over the pairs of one comparison (lines: our wall user system maxrss, then the peer's).
stat() {  # ours-name figure → "median min max"
    awk -v expression="$2" '{
            if (expression == "speed-up") v = $5 / $1
            else if (expression == "user") v = $2 / $6
            else if (expression == "our-wall") v = $1
            else if (expression == "our-user") v = $2
            else if (expression == "peer-wall") v = $5
            else if (expression == "peer-user") v = $6
            print v
        }' "$work/pairs.$1" | sort -g |
        awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%g %g %g\n", m, v[1], v[NR]}'
}

echo
echo "Summary (load average now: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs)"
echo
echo "$runs alternating pairs per comparison on $frames frames. speed-up: the peer's wall time over ours, per pair;"
echo "user CPU: our user time over the peer's, per pair. Wall and user ns/frame are medians."
printf '%-46s %-32s %21s %21s %10s %10s %10s %10s\n' "ours" "against" "speed-up med (min-max)" \
    "user CPU med (min-max)" "wall ns/f" "user ns/f" "peer wall" "peer user"
per_frame() {  # ours-name figure → its median in ns per frame
    awk -v s="$(stat "$1" "$2" | cut -d' ' -f1)" -v n="$frames" 'BEGIN {printf "%.1f", s / n * 1e9}'
}
declare -A speed_median speed_min user_median
for comparison in "${comparisons[@]}"; do
    ours=${comparison%%:*}
    peer=${comparison##*:}
    read -r s_med s_min s_max < <(stat "$ours" speed-up)
    read -r u_med u_min u_max < <(stat "$ours" user)
    speed_median[$ours]=$s_med
    speed_min[$ours]=$s_min
    user_median[$ours]=$u_med
    printf '%-46s %-32s %21s %21s %10s %10s %10s %10s\n' "${labels[$ours]}" "${labels[$peer]}" \
        "$(printf '%.2f (%.2f-%.2f)' "$s_med" "$s_min" "$s_max")" \
        "$(printf '%.2f (%.2f-%.2f)' "$u_med" "$u_min" "$u_max")" \
        "$(per_frame "$ours" our-wall)" "$(per_frame "$ours" our-user)" "$(per_frame "$ours" peer-wall)" \
        "$(per_frame "$ours" peer-user)"
done
echo
printf '%-48s %17s %12s\n' "program" "peak RSS MB" "instr/frame"
for name in ours ours-split editcap floor write; do
    memory=-
    [[ -n ${rss[$name,$big]:-} ]] && memory="${rss[$name,$big]} / ${rss[$name,$huge]}"
    printf '%-48s %17s %12s\n' "${labels[$name]}" "$memory" "${instructions[$name]:--}"
done
echo "(peak RSS on $frames / $((2 * frames)) frames; instructions from callgrind on $small_frames frames, start-up excluded)"

echo
echo "Targets"
check() {  # description, figure, comparison (>=, <= or <), limit
    local verdict
    verdict=$(awk -v f="$2" -v op="$3" -v l="$4" \
        'BEGIN {print ((op == ">=") ? f >= l : (op == "<=") ? f <= l : f < l) ? "met" : "MISSED"}')
    printf '%-96s %8.2f (%s %s)  %s\n' "$1" "$2" "$3" "$4" "$verdict"
}
check "${labels[ours]}: median speed-up over ${labels[editcap]}" "${speed_median[ours]}" ">=" 3
check "${labels[ours]}: worst speed-up over ${labels[editcap]}" "${speed_min[ours]}" ">=" 2
check "${labels[ours]}: median user CPU per frame over editcap's" "${user_median[ours]}" "<=" 0.6
check "${labels[ours-split]}: median speed-up over ${labels[editcap-split]}" "${speed_median[ours-split]}" ">=" 3
check "${labels[ours-slice]}: median speed-up over ${labels[editcap]}" "${speed_median[ours-slice]}" ">=" 2.5
for name in ours ours-split; do
    for input in "$big" "$huge"; do
        check "${labels[$name]}: peak RSS MB, $(basename "$input" .pcap)" "${rss[$name,$input]}" "<" 32
    done
done
