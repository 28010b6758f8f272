#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each one for SECONDS
# (default 60), one after the other, starting from its seeds in fuzz/corpus/.
# New inputs go to build/fuzz/corpus/<target>/, findings to
# build/fuzz/findings/<target>/. Prints each target's executions; fails when
# any target found a crash, a leak, a timeout or a broken invariant.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# FUZZ_JOBS_NICE=1 runs the targets under nice -n 19.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-60}"
shift || true

if [ -z "${FUZZ_SKIP_BUILD:-}" ]; then
  cmake --preset fuzz -DCUTLASS_INCLUDE_DIR="$(scripts/cutlass-include.sh)" >/dev/null
  cmake --build --preset fuzz
fi

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(miner_frames miner_session pool_session pool_proof_payload plain_proof_reader verify_plain_proof
           merkle_verify periodic_pattern command_line)
fi

# Largest useful input per target: a genuine proof of the fragment shape is
# about 40 KiB; the other parsers need far less.
max_len_of() {
  case "$1" in
    verify_plain_proof|plain_proof_reader) echo 48000 ;;
    pool_session|pool_proof_payload) echo 65536 ;;
    miner_frames|miner_session) echo 32768 ;;
    *) echo 4096 ;;
  esac
}

prefix=()
if [ -n "${FUZZ_JOBS_NICE:-}" ]; then prefix=(nice -n 19); fi

status=0
summary=()
for t in "${targets[@]}"; do
  bin="build/fuzz/fuzz/${t}_fuzz"
  work="build/fuzz/corpus/$t"
  findings="build/fuzz/findings/$t"
  log="build/fuzz/logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  extra=()
  # The option parser prints help and usage errors.
  if [ "$t" = command_line ]; then extra+=(-close_fd_mask=3); fi
  echo "fuzz: $t for ${seconds}s"
  start=$(date +%s)
  rc=0
  "${prefix[@]}" "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_len="$(max_len_of "$t")" -print_final_stats=1 -artifact_prefix="$findings/" "${extra[@]}" \
    "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  took=$(( $(date +%s) - start ))
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  if [ "$rc" -ne 0 ]; then
    status=1
    summary+=("$(printf '%-20s %10s runs  cov %-6s %4ss  FOUND (exit %s): %s' "$t" "${runs:-?}" "${cov:-?}" "$took" "$rc" "$log")")
    grep -E "ERROR|invariant|SUMMARY|Test unit written" "$log" | head -8 | sed 's/^/    /' >&2 || true
  else
    summary+=("$(printf '%-20s %10s runs  cov %-6s %4ss  ok' "$t" "${runs:-?}" "${cov:-?}" "$took")")
  fi
done
echo "fuzz: summary (${seconds}s per target)"
printf '  %s\n' "${summary[@]}"
exit "$status"
