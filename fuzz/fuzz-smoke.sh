#!/usr/bin/env bash
# Runs a libFuzzer binary for a bounded time on a scratch copy of its
# corpus, so the committed corpus never changes.
#   fuzz-smoke.sh FUZZER CORPUS-DIR ARTIFACT-PREFIX
set -euo pipefail

fuzzer=$1
corpus=$2
artifacts=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -- "$corpus"/* "$scratch"/

"$fuzzer" -max_total_time=15 -timeout=10 -max_len=65536 -rss_limit_mb=4096 \
  -artifact_prefix="$artifacts" -print_final_stats=1 "$scratch"
