#!/usr/bin/env bash
# Per-frame cost of the capture path against libpcap's copy loop and editcap, in one run (pallex-bench,
# hyperfine, callgrind) on captures made in /dev/shm; prints a summary, exits 3 if a target is missed.
# Usage: bench/compare.sh [FRAMES=2000000] [CALLGRIND_FRAMES=200000]   (builds Release in build-bench/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
frames=${1:-2000000}
small_frames=${2:-200000}

for tool in cmake ninja hyperfine valgrind callgrind_annotate editcap capinfos jq awk; do
    command -v "$tool" >/dev/null || { echo "compare.sh: $tool is not installed" >&2; exit 1; }
done

echo "== build (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALLEX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target pallex-bench pallex-generate-capture pallex-bench-floor pallex-bench-write
bin=$build/bench

work=$(mktemp -d /dev/shm/pallex-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT

big=$work/capture.pcap
small=$work/small.pcap
empty=$work/empty.pcap
echo "== generate $frames frames (hyperfine), $small_frames (pallex-bench, callgrind) on $work"
"$bin/pallex-generate-capture" "$big" "$frames" 1
"$bin/pallex-generate-capture" "$small" "$small_frames" 2
"$bin/pallex-generate-capture" "$empty" 0
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"

# The four whole programs: name, label, and the command for an input and an output stem.
names=(floor editcap ours ours-slice)
declare -A labels=(
    [floor]="libpcap floor (pallex-bench-floor)"
    [editcap]="editcap -F pcapng"
    [ours]="ours, slicing off (pallex-bench-write)"
    [ours-slice]="ours, slicing on (pallex-bench-write --slice)"
)
args_for() {  # name input output-stem: sets cmd to the program and its arguments
    case $1 in
        floor) cmd=("$bin/pallex-bench-floor" "$2" "$3.pcap") ;;
        editcap) cmd=(editcap -F pcapng "$2" "$3.pcapng") ;;
        ours) cmd=("$bin/pallex-bench-write" "$2" "$3.pcapng") ;;
        ours-slice) cmd=("$bin/pallex-bench-write" --slice "$2" "$3.pcapng") ;;
    esac
}

# Repetitions run interleaved, so that load from other processes spreads over all benchmarks alike.
echo "== pallex-bench on $small_frames frames in memory (5 repetitions, interleaved)"
PALLEX_BENCH_CAPTURE=$small "$bin/pallex-bench" --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$work/bench.json" --benchmark_out_format=json

echo "== hyperfine on $frames frames"
hyperfine_args=()
for name in "${names[@]}"; do
    args_for "$name" "$big" "$work/out.$name"
    hyperfine_args+=(-n "$name" "$(printf '%q ' "${cmd[@]}")")
done
hyperfine --style basic --warmup 1 --runs 5 --prepare "rm -f $(printf '%q' "$work")/out.*" \
    --export-json "$work/hyperfine.json" "${hyperfine_args[@]}"

echo "== callgrind on $small_frames frames (and on an empty capture, for the start-up cost)"
callgrind() {  # name input: sets total (instructions) and reading (those under pcap_next_ex, 0 if unused)
    args_for "$1" "$2" "$work/cg.$1"
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "${cmd[@]}" >/dev/null 2>"$work/cg.log" || {
        cat "$work/cg.log" >&2
        exit 1
    }
    total=$(awk '/^summary:/ {print $2}' "$work/cg.out")
    reading=$(callgrind_annotate --inclusive=yes "$work/cg.out" |
        awk '/:pcap_next_ex / && !found {gsub(",", "", $1); found = $1} END {print found + 0}')
}
declare -A per_frame_instructions writing_instructions
for name in "${names[@]}"; do
    callgrind "$name" "$small"
    small_total=$total
    small_reading=$reading
    written=$(capinfos -M -T -r -c "$work/cg.$name."* | cut -f2)
    if [[ $written != "$small_frames" ]]; then
        echo "compare.sh: $name wrote $written frames, not $small_frames" >&2
        exit 1
    fi
    callgrind "$name" "$empty"
    start_up=$total
    rm -f "$work/cg.$name."*
    per_frame_instructions[$name]=$(awk -v t="$small_total" -v s="$start_up" -v n="$small_frames" \
        'BEGIN {printf "%.0f", (t - s) / n}')
    writing_instructions[$name]=-
    if [[ $small_reading != 0 ]]; then
        writing_instructions[$name]=$(awk -v t="$small_total" -v s="$start_up" -v r="$small_reading" \
            -v n="$small_frames" 'BEGIN {printf "%.0f", (t - s - r) / n}')
    fi
    echo "$name: $small_total instructions, $start_up of them start-up"
done

micro() {  # run name → median seconds per frame, in ns
    jq -r --arg name "$1" '.benchmarks[] | select(.run_name == $name and .aggregate_name == "median")
        | .per_frame * 1e9' "$work/bench.json"
}

echo
echo "Summary (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
echo
echo "Whole programs: wall and CPU (user+sys) from hyperfine on $frames frames, mean of 5 runs; instructions"
echo "from callgrind on $small_frames frames, start-up excluded; 'writing' leaves out pcap_next_ex's reading."
printf '%-48s %14s %14s %12s %14s\n' "program" "wall ns/frame" "CPU ns/frame" "instr/frame" "writing instr"
for i in "${!names[@]}"; do
    name=${names[$i]}
    read -r wall cpu < <(jq -r --argjson i "$i" --argjson n "$frames" \
        '.results[$i] | "\(.mean / $n * 1e9) \((.user + .system) / $n * 1e9)"' "$work/hyperfine.json")
    printf '%-48s %14.1f %14.1f %12s %14s\n' "${labels[$name]}" "$wall" "$cpu" \
        "${per_frame_instructions[$name]}" "${writing_instructions[$name]}"
done

echo
echo "pallex-bench: $small_frames frames in memory, median of 5; CPU time, the queued pipeline wall time"
declare -A ns
for run in LibpcapFloor RecordAndPcapngWrite/slicing:0 RecordAndPcapngWrite/slicing:1 \
    RecordAndPcapngWriteQueued/slicing:0/process_time/real_time \
    RecordAndPcapngWriteQueued/slicing:1/process_time/real_time \
    SlicingNoFcs FrameTouchNoFcs SlicingWithFcs Crc32Only Crc32Zlib; do
    ns[$run]=$(micro "$run")
    printf '%-62s %10.1f ns/frame\n' "$run" "${ns[$run]}"
done

echo
echo "Targets"
missed=0
check() {  # description, figure, limit: prints the verdict, remembers a miss
    local verdict
    verdict=$(awk -v f="$2" -v l="$3" 'BEGIN {print (f <= l) ? "met" : "MISSED"}')
    printf '%-58s %8.2f (limit %.2f)  %s\n' "$1" "$2" "$3" "$verdict"
    [[ $verdict == met ]] || missed=1
}
floor=${ns[LibpcapFloor]}
check "record + pcapng write, slicing off / libpcap floor" \
    "$(awk -v a="${ns[RecordAndPcapngWrite/slicing:0]}" -v b="$floor" 'BEGIN {print a / b}')" 0.5
check "slicing without FCS check, ns added per frame" \
    "$(awk -v a="${ns[SlicingNoFcs]}" -v b="${ns[FrameTouchNoFcs]}" 'BEGIN {print a - b}')" 20
check "slicing with FCS check / crc32 over the same bytes" \
    "$(awk -v a="${ns[SlicingWithFcs]}" -v b="${ns[Crc32Only]}" 'BEGIN {print a / b}')" 1.2
if [[ $missed != 0 ]]; then exit 3; fi
