#!/usr/bin/env bash
# Merging interleaved streams: 8 captures through the multi-sensor engine (each on its own source and reader
# thread over a pipe, the default sequencer delay and limit, a packet queue writing pcapng) and through the bare
# sequencer (one producer, no delay), against mergecap on the same 8 files, in one run: wall and CPU time
# (hyperfine), instructions per frame (callgrind) and the engine's peak RSS, all files on /dev/shm. Prints a
# summary with the targets met or MISSED; exits 3 if a target is missed.
# Usage: bench/sequencer-compare.sh [FRAMES_PER_STREAM=250000] [CALLGRIND_FRAMES_PER_STREAM=25000]
#        (builds in $PALLEX_BENCH_BUILD as configured there, else Release in build-bench/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PALLEX_BENCH_BUILD:-$root/build-bench}
frames=${1:-250000}
small_frames=${2:-25000}
streams=8
runs=5

for tool in cmake ninja hyperfine valgrind mergecap capinfos jq awk python3; do
    command -v "$tool" >/dev/null || { echo "sequencer-compare.sh: $tool is not installed" >&2; exit 1; }
done

echo "== build in $build"
if [[ -z ${PALLEX_BENCH_BUILD:-} ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALLEX_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target pallex-bench-merge pallex-bench-sequence pallex-generate-capture
bin=$build/bench

# Captures are kept between runs (the same bytes for the same frames and seed); outputs are not.
captures=/dev/shm/pallex-sequencer-captures
mkdir -p "$captures"
work=$(mktemp -d /dev/shm/pallex-sequencer-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT

inputs() {  # frames: prints the paths of the streams, each generated with its own seed unless already there
    local s path
    for ((s = 1; s <= streams; s++)); do
        path=$captures/stream-$1-$s.pcap
        if [[ ! -f $path || $(capinfos -M -c -T -r "$path" 2>/dev/null | cut -f2) != "$1" ]]; then
            "$bin/pallex-generate-capture" "$path" "$1" "$s" >&2
        fi
        echo "$path"
    done
}
echo "== $streams streams of $frames frames (hyperfine), of $small_frames (callgrind) in $captures"
mapfile -t big < <(inputs "$frames")
mapfile -t small < <(inputs "$small_frames")
mapfile -t empty < <(inputs 0)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"

names=(engine sequencer mergecap)
declare -A labels=(
    [engine]="pallex-bench-merge (engine, defaults)"
    [sequencer]="pallex-bench-sequence (sequencer, D = 0)"
    [mergecap]="mergecap -F pcapng"
)
args_for() {  # name output inputs...: sets cmd to the program and its arguments
    local name=$1 output=$2
    shift 2
    case $name in
        engine) cmd=("$bin/pallex-bench-merge" "$output" "$@") ;;
        sequencer) cmd=("$bin/pallex-bench-sequence" "$output" "$@") ;;
        mergecap) cmd=(mergecap -F pcapng -w "$output" "$@") ;;
    esac
}

total=$((streams * frames))
for name in "${names[@]}"; do  # both must write every frame
    args_for "$name" "$work/check.pcapng" "${small[@]}"
    "${cmd[@]}" >/dev/null 2>&1
    written=$(capinfos -M -T -r -c "$work/check.pcapng" | cut -f2)
    [[ $written == $((streams * small_frames)) ]] || {
        echo "sequencer-compare.sh: $name wrote $written frames, not $((streams * small_frames))" >&2
        exit 1
    }
done

echo "== hyperfine on $total frames"
hyperfine_args=()
for name in "${names[@]}"; do
    args_for "$name" "$work/out.$name.pcapng" "${big[@]}"
    hyperfine_args+=(-n "$name" "$(printf '%q ' "${cmd[@]}")")
done
# The engine's runs note the CPU its feeding threads took (the stand-in for the sensors' connections).
PALLEX_BENCH_FEED_CPU_FILE=$work/feed-cpu hyperfine --style basic --warmup 1 --runs "$runs" \
    --prepare "rm -f $(printf '%q' "$work")/out.*" --export-json "$work/hyperfine.json" "${hyperfine_args[@]}"
feed_ns=$(awk '{t += $1; n++} END {printf "%.0f", n ? t / n : 0}' "$work/feed-cpu" 2>/dev/null || echo 0)

echo "== peak RSS of the engine on $total frames"
args_for engine "$work/rss.pcapng" "${big[@]}"
rss_kib=$(python3 "$root/bench/measure.py" --stderr "$work/rss.log" "${cmd[@]}" | cut -d' ' -f4)
echo "engine: $rss_kib KiB"

echo "== callgrind on $((streams * small_frames)) frames (and on empty streams, for the start-up cost)"
instructions() {  # name inputs...: prints the instructions of one run under callgrind
    local name=$1
    shift
    args_for "$name" "$work/cg.pcapng" "$@"
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "${cmd[@]}" >/dev/null 2>"$work/cg.log" || {
        cat "$work/cg.log" >&2
        exit 1
    }
    awk '/^summary:/ {print $2}' "$work/cg.out"
}
declare -A per_frame
for name in "${names[@]}"; do
    run=$(instructions "$name" "${small[@]}")
    start_up=$(instructions "$name" "${empty[@]}")
    per_frame[$name]=$(awk -v t="$run" -v s="$start_up" -v n=$((streams * small_frames)) \
        'BEGIN {printf "%.0f", (t - s) / n}')
    echo "$name: $run instructions, $start_up of them start-up"
done

echo
echo "Summary (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
echo
echo "Wall and CPU (user+sys) from hyperfine on $total frames, mean of $runs runs; instructions from callgrind"
echo "on $((streams * small_frames)) frames, start-up excluded."
printf '%-44s %14s %14s %12s\n' "program" "wall ns/frame" "CPU ns/frame" "instr/frame"
declare -A wall
for i in "${!names[@]}"; do
    name=${names[$i]}
    read -r wall[$name] cpu < <(jq -r --argjson i "$i" --argjson n "$total" \
        '.results[$i] | "\(.mean / $n * 1e9) \((.user + .system) / $n * 1e9)"' "$work/hyperfine.json")
    printf '%-44s %14.1f %14.1f %12s\n' "${labels[$name]}" "${wall[$name]}" "$cpu" "${per_frame[$name]}"
done
feed_per_frame=$(awk -v f="$feed_ns" -v n="$total" 'BEGIN {printf "%.1f", f / n}')
echo "(the engine's CPU includes $feed_per_frame ns/frame of its feeding threads, which stand in for the"
echo "sensors' connections; the CPU target compares the engine without them)"

echo
missed=0
target() {  # text value limit: prints the target met or MISSED (value <= limit)
    if awk -v v="$2" -v l="$3" 'BEGIN {exit !(v <= l)}'; then
        echo "Target: $1: $2, met"
    else
        echo "Target: $1: $2, MISSED"
        missed=1
    fi
}
cpu_engine=$(jq -r --argjson n "$total" --argjson f "$feed_ns" '.results[0] | ((.user + .system) * 1e9 - $f) / $n' \
    "$work/hyperfine.json")
cpu_mergecap=$(jq -r --argjson n "$total" '.results[2] | (.user + .system) / $n * 1e9' "$work/hyperfine.json")
target "engine wall time at most 0.5 of mergecap's" \
    "$(awk -v a="${wall[engine]}" -v b="${wall[mergecap]}" 'BEGIN {printf "%.2f", a / b}')" 0.5
target "engine CPU per frame at most mergecap's (ratio)" \
    "$(awk -v a="$cpu_engine" -v b="$cpu_mergecap" 'BEGIN {printf "%.2f", a / b}')" 1.0
target "engine peak RSS under 96 MB (MB)" "$(awk -v k="$rss_kib" 'BEGIN {printf "%.1f", k / 1024}')" 95.99
exit $((missed * 3))
