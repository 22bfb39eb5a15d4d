#!/bin/sh
# run_fuzzer.sh <fuzzer> <seconds> <max input length> <work dir> [<seed writer> [<dictionary>]]
# Runs a libFuzzer program for a bounded time on the corpus in <work dir>/corpus (kept between
# runs), starting from the inputs that the seed writer puts into <work dir>/seeds, with the
# dictionary's tokens among its mutations. An empty seed writer or dictionary is none.
set -eu
fuzzer=$1 seconds=$2 maxlen=$3 work=$4 seeds=${5:-} dict=${6:-}
mkdir -p "$work/corpus" "$work/seeds"
if [ -n "$seeds" ]; then "$seeds" "$work/seeds"; fi
cd "$work"
set --
if [ -n "$dict" ]; then set -- -dict="$dict"; fi
exec "$fuzzer" "$@" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus seeds
