#!/usr/bin/env bash
# pallex-cli replaying a saved capture into pcapng files, against editcap doing the same conversion: wall time
# (hyperfine), peak RSS (/usr/bin/time) and instructions per frame (callgrind), all files on /dev/shm.
# Prints a summary with the targets met or missed; exits non-zero only if a build or a run fails.
# Usage: bench/cli-compare.sh [FRAMES=2000000] [CALLGRIND_FRAMES=200000]   (builds Release in build-bench/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
frames=${1:-2000000}
small_frames=${2:-200000}
runs=5  # this VM has the odd stalled run: wall times are medians
split=100000  # frames per file when rotating

for tool in cmake ninja hyperfine valgrind callgrind_annotate editcap capinfos jq awk; do
    command -v "$tool" >/dev/null || { echo "cli-compare.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "cli-compare.sh: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

echo "== build (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALLEX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target pallex-cli pallex-generate-capture
cli=$build/src/pallex-cli

# Captures are kept between runs; outputs, preferences and the controller's temporary files are not.
captures=/dev/shm/pallex-cli-captures
mkdir -p "$captures"
work=$(mktemp -d /dev/shm/pallex-cli-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
out=$work/out

capture() {  # frames: prints the path of a capture with that many frames, generated unless already there
    local path=$captures/capture-$1.pcap
    if [[ ! -f $path || $(capinfos -M -c -T -r "$path" 2>/dev/null | cut -f2) != "$1" ]]; then
        "$build/bench/pallex-generate-capture" "$path" "$1" 1 >&2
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
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"

names=(ours editcap ours-split editcap-split ours-slice ours-ng editcap-ng)
declare -A labels=(
    [ours]="pallex-cli, one file"
    [editcap]="editcap -F pcapng"
    [ours-split]="pallex-cli --limit ${split}frames --files 1000"
    [editcap-split]="editcap -F pcapng -c $split"
    [ours-slice]="pallex-cli --slice, one file"
    [ours-ng]="pallex-cli, pcapng input"
    [editcap-ng]="editcap -F pcapng, pcapng input"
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
    esac
}
fresh_output() { rm -rf "$out" && mkdir "$out"; }

echo "== hyperfine on $frames frames ($runs runs, warmup 1, empty output folder before each)"
hyperfine_args=()
for name in "${names[@]}"; do
    args_for "$name" "$big"
    hyperfine_args+=(-n "$name" "$(printf '%q ' "${cmd[@]}")")
done
hyperfine --style basic --warmup 1 --runs "$runs" --prepare "rm -rf $(printf '%q' "$out") && mkdir $(printf '%q' "$out")" \
    --export-json "$work/hyperfine.json" "${hyperfine_args[@]}"

echo "== peak RSS on $frames and $((2 * frames)) frames"
declare -A rss
for name in ours ours-split; do
    for input in "$big" "$huge"; do
        fresh_output
        args_for "$name" "$input"
        /usr/bin/time -f %M -o "$work/rss" "${cmd[@]}" >/dev/null
        rss[$name,$input]=$(awk '{printf "%.1f", $1 / 1024}' "$work/rss")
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
for name in ours editcap; do
    callgrind "$name" "$one"
    start_up=$total
    callgrind "$name" "$small"
    written=$(find "$out" -type f -exec capinfos -M -T -r -c {} + | cut -f2)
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

echo
echo "Summary (load average now: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs)"
echo
echo "Wall (median) and CPU (user+sys, mean) from hyperfine on $frames frames, $runs runs; speed-up is editcap's wall"
echo "time over pallex-cli's for the same job; peak RSS on $frames / $((2 * frames)) frames; instructions from"
echo "callgrind on $small_frames frames, start-up excluded."
printf '%-44s %10s %10s %9s %17s %12s\n' "program" "wall ns/f" "CPU ns/f" "speed-up" "peak RSS MB" "instr/frame"
declare -A wall cpu
for i in "${!names[@]}"; do
    read -r "wall[${names[$i]}]" "cpu[${names[$i]}]" < <(jq -r --argjson i "$i" --argjson n "$frames" \
        '.results[$i] | "\(.median / $n * 1e9) \((.user + .system) / $n * 1e9)"' "$work/hyperfine.json")
done
speed_up() { awk -v e="${wall[${1/ours/editcap}]}" -v o="${wall[$1]}" 'BEGIN {printf "%.2f", e / o}'; }
for name in "${names[@]}"; do
    gain=-
    memory=-
    [[ $name == ours* && -n ${wall[${name/ours/editcap}]:-} ]] && gain=$(speed_up "$name")
    [[ -n ${rss[$name,$big]:-} ]] && memory="${rss[$name,$big]} / ${rss[$name,$huge]}"
    printf '%-44s %10.1f %10.1f %9s %17s %12s\n' "${labels[$name]}" "${wall[$name]}" "${cpu[$name]}" "$gain" \
        "$memory" "${instructions[$name]:--}"
done

echo
echo "Targets"
check() {  # description, figure, comparison (>= or <), limit
    local verdict
    verdict=$(awk -v f="$2" -v op="$3" -v l="$4" 'BEGIN {print ((op == ">=") ? f >= l : f < l) ? "met" : "MISSED"}')
    printf '%-76s %8.2f (%s %s)  %s\n' "$1" "$2" "$3" "$4" "$verdict"
}
for name in ours ours-split; do
    check "${labels[$name]}: speed-up over editcap" "$(speed_up "$name")" ">=" 2
    for input in "$big" "$huge"; do
        check "${labels[$name]}: peak RSS MB, $(basename "$input" .pcap)" "${rss[$name,$input]}" "<" 64
    done
done
