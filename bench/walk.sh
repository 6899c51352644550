#!/usr/bin/env bash
# Walk benchmark: dirometer against du on a tree of 100,000 files in 1,000 folders.
#
#   bench/walk.sh [BENCH_DIR]        (default /tmp/dirometer-bench)
#
# Environment: DIROMETER (default build/dirometer of this repository), RUNS (7),
# HYPERFINE=0 to time with a plain loop even where hyperfine is installed.
# The trees are made once and reused; delete BENCH_DIR to make them again.
# Prints the median times and their ratio, the system calls per file of each
# program (strace -f -c), and the peak memory of dirometer on the large tree and
# on a tree of 1,000 files in 10 folders, which should be about the same.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
bench_dir=${1:-/tmp/dirometer-bench}
dirometer=${DIROMETER:-$repo/build/dirometer}
runs=${RUNS:-7}

big_files=100000
big_dirs=1000
small_files=1000
small_dirs=10

die() { echo "walk.sh: $*" >&2; exit 1; }

[[ -x $dirometer ]] || die "no program at $dirometer (build it, or set DIROMETER)"
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive number, not '$runs'"
command -v python3 >/dev/null || die "python3 is needed to make the trees"
dirometer=$(cd "$(dirname "$dirometer")" && pwd)/$(basename "$dirometer")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dirometer-walk.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# make_tree DIR FILES FOLDERS: FILES files spread evenly over FOLDERS folders, sizes
# from 0 to about 64 KiB, the same on every run.  A stamp records what was made, so a
# tree that was cut short (or made with other figures) is made again.
make_tree() {
    local dir=$1 files=$2 folders=$3
    local stamp="$dir/.complete-$files-$folders"
    if [[ -f $stamp ]]; then
        echo "reusing $dir"
        return
    fi
    echo "making $dir ($files files in $folders folders) ..."
    rm -rf "$dir"
    mkdir -p "$dir"
    python3 - "$dir" "$files" "$folders" <<'PY'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
chunk = bytes((i * 131 + 7) % 251 + 1 for i in range(1 << 16))
state = 12345
per = files // folders
for d in range(folders):
    folder = os.path.join(root, "d%04d" % d)
    os.mkdir(folder)
    for f in range(per):
        # A small linear congruential generator: varied sizes, the same every time,
        # most of them small like a real tree, some up to 64 KiB.
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        size = (state >> 8) % 4096 if state % 8 else (state >> 4) % 65536
        with open(os.path.join(folder, "f%05d.dat" % f), "wb") as out:
            out.write(chunk[:size])
PY
    local made
    made=$(find "$dir" -type f ! -name '.complete-*' | wc -l)
    [[ $made -eq $files ]] || die "made $made files in $dir, wanted $files"
    touch "$stamp"
}

big="$bench_dir/tree-100k"
small="$bench_dir/tree-1k"
mkdir -p "$bench_dir"
make_tree "$big" "$big_files" "$big_dirs"
make_tree "$small" "$small_files" "$small_dirs"

echo "warming the cache ..."
for _ in 1 2; do
    du -s "$big" >/dev/null
    "$dirometer" -q "$big" >/dev/null
done

# ---------------------------------------------------------------- times

median_of() {  # numbers on stdin -> their median
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) exit 1
        if (NR % 2) printf "%.6f\n", v[(NR + 1) / 2]
        else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

time_loop() {  # time_loop COMMAND... -> median seconds of $runs runs
    local i start end
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s.%N)
        "$@" >/dev/null
        end=$(date +%s.%N)
        awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
    done | median_of
}

echo
echo "== times ($runs runs each, cache warm, tree $big)"
if [[ ${HYPERFINE:-1} != 0 ]] && command -v hyperfine >/dev/null; then
    json="$scratch/times.json"
    hyperfine --style basic --warmup 1 --runs "$runs" -N --export-json "$json" \
        "$(printf '%q -q %q' "$dirometer" "$big")" \
        "$(printf 'du -s %q' "$big")" >&2
    read -r t_diro t_du < <(python3 - "$json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
print(" ".join("%.6f" % r["median"] for r in results))
PY
)
else
    echo "(timing with a loop of date calls)"
    t_diro=$(time_loop "$dirometer" -q "$big")
    t_du=$(time_loop du -s "$big")
fi
printf 'median dirometer: %10.4f s\n' "$t_diro"
printf 'median du:        %10.4f s\n' "$t_du"
awk -v a="$t_diro" -v b="$t_du" 'BEGIN {
    if (b > 0) printf "ratio dirometer/du: %.2f\n", a / b; else print "ratio dirometer/du: n/a" }'

# ---------------------------------------------------------------- system calls

calls_of() {  # calls_of FILE -> total calls of an strace -c summary
    awk '$NF == "total" { print $4 }' "$1"
}

echo
echo "== system calls (strace -f -c, one run each)"
if command -v strace >/dev/null; then
    strace -f -c -o "$scratch/diro.strace" "$dirometer" -q "$big" >/dev/null
    strace -f -c -o "$scratch/du.strace" du -s "$big" >/dev/null
    c_diro=$(calls_of "$scratch/diro.strace")
    c_du=$(calls_of "$scratch/du.strace")
    awk -v c="$c_diro" -v n="$big_files" 'BEGIN { printf "dirometer: %9d calls, %.2f per file\n", c, c / n }'
    awk -v c="$c_du" -v n="$big_files" 'BEGIN { printf "du:        %9d calls, %.2f per file\n", c, c / n }'
    echo "-- dirometer, most frequent calls:"
    sort -k4,4 -n -r "$scratch/diro.strace" | awk '$NF != "total" && $4 ~ /^[0-9]+$/' | head -8
else
    echo "(strace not installed: apt-get install strace)"
fi

# ---------------------------------------------------------------- memory

peak_kb() {  # peak_kb COMMAND... -> maximum resident set size in KiB
    /usr/bin/time -v -o "$scratch/time.txt" "$@" >/dev/null
    awk -F': *' '/Maximum resident set size/ { print $2 }' "$scratch/time.txt"
}

echo
echo "== peak memory of dirometer (maximum resident set size)"
if [[ -x /usr/bin/time ]]; then
    m_big=$(peak_kb "$dirometer" -q "$big")
    m_small=$(peak_kb "$dirometer" -q "$small")
    printf '%6d files: %8d KiB\n' "$big_files" "$m_big" "$small_files" "$m_small"
    awk -v a="$m_big" -v b="$m_small" 'BEGIN {
        if (b > 0) printf "ratio 100k/1k: %.2f (flat is about 1)\n", a / b }'
else
    echo "(/usr/bin/time missing: apt-get install time)"
fi
