#!/usr/bin/env bash
# A long run of the miner (cpu backend) against kel-quarn-pool over TLS: a new
# job every 10 s, the pool restarted every few minutes (same port, new jobs),
# both logins (the user's and the developer fee). Prints the resident memory
# of both processes over time and, at the end, the share tally. Not part of CI.
#   scripts/soak.sh [MINUTES]            (default 30)
# SOAK_RESTART_SECONDS (default 180), SOAK_SAMPLE_SECONDS (default 30),
# SOAK_BUILD=preset to build with (default test; "none" builds nothing),
# SOAK_BUILD_DIR=the build folder holding the programs (default build/<preset>).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
minutes="${1:-30}"
restart_every="${SOAK_RESTART_SECONDS:-180}"
sample_every="${SOAK_SAMPLE_SECONDS:-30}"
preset="${SOAK_BUILD:-test}"

if [ "$preset" != none ]; then
  cmake --preset "$preset" -DCUTLASS_INCLUDE_DIR="$(scripts/cutlass-include.sh)" >/dev/null
  cmake --build --preset "$preset" --target kel-quarn-miner kel-quarn-pool
fi
build="${SOAK_BUILD_DIR:-build/$([ "$preset" = none ] && echo test || echo "$preset")}"
miner="$build/miner/kel-quarn-miner/kel-quarn-miner"
pool="$build/tools/kel-quarn-pool/kel-quarn-pool"

run_dir="$(mktemp -d -t kel-quarn-soak.XXXXXX)"
shape=(--matrix-m 256 --matrix-n 256 --matrix-k 1024 --noise-rank 256)
shares="$run_dir/shares.jsonl"
echo "soak: ${minutes} min, pool restart every ${restart_every}s, files in $run_dir"

pool_pid=""
miner_pid=""
port=0
pool_runs=0
start_pool() {
  pool_runs=$((pool_runs + 1))
  local log="$run_dir/pool-$pool_runs.log"
  setsid "$pool" serve --port "$port" --tls "${shape[@]}" --job-interval 10 --share-rate 12 \
    --initial-attempt-rate 10 --shares-file "$shares" >"$run_dir/pool-$pool_runs.summary" 2>"$log" &
  pool_pid=$!
  local got=""
  for _ in $(seq 200); do
    got="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")"
    if [ -n "$got" ] || ! kill -0 "$pool_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$got" ]; then
    echo "soak: the pool did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  port="$got"
}
stop_pool() {
  kill -INT "$pool_pid" 2>/dev/null || true
  wait "$pool_pid" 2>/dev/null || true
}
cleanup() {
  if [ -n "$miner_pid" ]; then kill -INT "$miner_pid" 2>/dev/null || true; wait "$miner_pid" 2>/dev/null || true; fi
  if [ -n "$pool_pid" ]; then stop_pool; fi
}
trap cleanup EXIT

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "-"; }
accepted_so_far() { if [ -f "$shares" ]; then grep -c '"accepted":true' "$shares" || true; else echo 0; fi; }

start_pool
KEL_MINER_LOG_SHARES=1 KEL_MINER_LOG_DEVFEE=1 QUARN_CPU_CC=8.6 \
  "$miner" --backend cpu --pool "127.0.0.1:$port" --wallet soak-wallet --worker soak "${shape[@]}" \
  2>"$run_dir/miner.log" &
miner_pid=$!

printf 'soak: %8s %14s %14s %10s\n' elapsed "miner RSS MiB" "pool RSS MiB" accepted
started=$(date +%s)
last_restart=$started
last_sample=0
while :; do
  now=$(date +%s)
  elapsed=$((now - started))
  if ! kill -0 "$miner_pid" 2>/dev/null; then
    echo "soak: the miner exited early" >&2
    tail -20 "$run_dir/miner.log" >&2
    exit 1
  fi
  if [ $((elapsed - last_sample)) -ge "$sample_every" ] || [ "$last_sample" -eq 0 ]; then
    last_sample=$((elapsed == 0 ? 1 : elapsed))
    printf 'soak: %7ss %14s %14s %10s\n' "$elapsed" "$(rss_mib "$miner_pid")" "$(rss_mib "$pool_pid")" "$(accepted_so_far)"
  fi
  if [ "$elapsed" -ge $((minutes * 60)) ]; then break; fi
  if [ $((now - last_restart)) -ge "$restart_every" ]; then
    echo "soak: restarting the pool"
    stop_pool
    start_pool
    last_restart=$(date +%s)
  fi
  sleep 1
done

kill -INT "$miner_pid" 2>/dev/null || true
wait "$miner_pid" 2>/dev/null || true
miner_pid=""
stop_pool
pool_pid=""
trap - EXIT

echo "soak: share tally over $pool_runs pool runs (every share: $shares)"
python3 - "$shares" <<'PY'
import collections, json, sys
by_login = collections.defaultdict(collections.Counter)
for line in open(sys.argv[1]):
    e = json.loads(line)
    by_login[e["login"]]["accepted" if e["accepted"] else "rejected: " + e["reason"]] += 1
invalid = 0
for login, counts in sorted(by_login.items()):
    print("  %s: %s" % (login, ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    invalid += sum(n for k, n in counts.items() if k.startswith("rejected:") and "stale" not in k)
print("  refused other than as stale: %d" % invalid)
PY
found="$(grep -c 'found' "$run_dir/miner.log" || true)"
echo "soak: miner log lines mentioning found proofs: $found; errors: $(grep -c 'ERROR' "$run_dir/miner.log" || true)"
