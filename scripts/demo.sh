#!/usr/bin/env bash
# Sets up the machine, builds the release miner and the local test pool, starts
# the pool on loopback and mines against it on the CPU device until Ctrl+C.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
cmake --preset release -DCUTLASS_INCLUDE_DIR="$(scripts/cutlass-include.sh)"
cmake --build --preset release --target kel-quarn-miner kel-quarn-pool

miner=build/release/miner/kel-quarn-miner/kel-quarn-miner
pool=build/release/tools/kel-quarn-pool/kel-quarn-pool
# Small enough for the CPU device to find shares within seconds.
shape=(--matrix-m 256 --matrix-n 256 --matrix-k 1024 --noise-rank 256)
run_dir="$(mktemp -d -t kel-quarn-demo.XXXXXX)"

# The pool gets a session of its own so that Ctrl+C reaches the miner alone;
# the pool is stopped after the miner has stopped.
setsid "$pool" serve --port 0 --tls "${shape[@]}" --share-rate 12 --initial-attempt-rate 10 \
  --shares-file "$run_dir/shares.jsonl" >"$run_dir/pool-summary.txt" 2>"$run_dir/pool.log" &
pool_pid=$!
trap 'kill -INT "$pool_pid" 2>/dev/null || true' EXIT

port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$run_dir/pool.log")"
  if [ -n "$port" ] || ! kill -0 "$pool_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the pool did not start:" >&2
  cat "$run_dir/pool.log" >&2
  exit 1
fi

echo "demo: kel-quarn-pool serves TLS on 127.0.0.1:$port (log: $run_dir/pool.log)"
echo "demo: mining on the CPU device; press Ctrl+C to stop"
# Ctrl+C stops the miner; the script lives on to stop the pool and print its tally.
trap : INT
status=0
KEL_MINER_LOG_SHARES=1 KEL_MINER_LOG_DEVFEE=1 QUARN_CPU_CC=8.6 \
  "$miner" --backend cpu --pool "127.0.0.1:$port" --wallet demo-wallet --worker demo "${shape[@]}" || status=$?
trap - INT
kill -INT "$pool_pid" 2>/dev/null || true
wait "$pool_pid" || true
trap - EXIT
echo "demo: the pool's tally (every share: $run_dir/shares.jsonl)"
cat "$run_dir/pool-summary.txt"
exit "$status"
