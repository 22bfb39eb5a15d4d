#!/bin/sh
# run_fuzzer.sh <clang++> <repo root> <work dir> <seconds> "<sources>" "<link flags>"
# Builds the fuzz target (first source) with the other sources, instrumented, and runs it.
set -eu
cxx=$1 root=$2 work=$3 seconds=$4 sources=$5 libs=$6
mkdir -p "$work/obj" "$work/corpus"
launcher=$(command -v ccache || true)
flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
flags="$flags -I$root -w"

target=${sources%% *}
objs=""
for src in $sources; do
  obj="$work/obj/$(echo "$src" | tr '/' '_').o"
  objs="$objs $obj"
  if [ "$src" = "$target" ]; then extra="-fsanitize=fuzzer"; else extra="-fsanitize=fuzzer-no-link"; fi
  echo "$launcher $cxx $flags $extra -c $root/$src -o $obj"
done > "$work/compile.txt"
# Compile in parallel, at most 4 at a time (the machine is shared).
xargs -P 4 -I CMD sh -c CMD < "$work/compile.txt"
# shellcheck disable=SC2086
"$cxx" -fsanitize=fuzzer,address,undefined $objs $libs -o "$work/fuzzer"

cd "$work"
./fuzzer -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus
