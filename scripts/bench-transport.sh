#!/usr/bin/env bash
# The transport benchmark: the same update of the sample package on the same
# virtual card with the high-speed timing model, by `talvox update` on Linux
# over a Unix-domain socket and by `talvox.exe update` under Wine over a named
# pipe. Prints, for each, the job's wall time and CPU time (from the tool's
# --json result) against the device-bound time of the card's timing model (from
# the server's last lines). Needs build-dev/ (or BUILD=...) and build-windows/.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build-dev}"
runs="${RUNS:-3}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

report() {  # name, update json, server output
  local result model
  result=$(grep '"result"' "$2" | tail -n1)
  model=$(sed -n 's/.*按时间模型声卡用时 \([0-9.]*\) ms.*/\1/p' "$3")
  python3 - "$1" "$result" "$model" <<'PY'
import json, sys
name, result, model = sys.argv[1], json.loads(sys.argv[2]), float(sys.argv[3])
wall, cpu = result["elapsed_ms"], result["cpu_ms"]
print(f"{name:28s} result {result['result']:3d}  wall {wall:8.1f} ms  model {model:8.1f} ms  "
      f"wall/model {wall / model:6.4f}  cpu {cpu:6.1f} ms = {100 * cpu / model:5.2f} % of model")
PY
}

for i in $(seq "$runs"); do
  sock="$work/card.sock"
  "$build/bin/talvox" card serve --socket "$sock" --mode flashloader --timing hs >"$work/serve.txt" &
  server=$!
  while ! grep -q "已就绪: " "$work/serve.txt" 2>/dev/null; do sleep 0.05; done
  "$build/bin/talvox" update "$build/sample/sample.ekf" --card "$sock" --json >"$work/update.json"
  kill -INT "$server"
  wait "$server"
  report "linux socket (run $i)" "$work/update.json" "$work/serve.txt"
done

source scripts/wine-env.sh
wine_prepare
wine_start_server
trap 'wineserver -k; rm -rf "$work"' EXIT
exe=build-windows/bin/talvox.exe
sample=$(winepath -w build-windows/sample/sample.ekf 2>/dev/null)
for i in $(seq "$runs"); do
  pipe='\\.\pipe\talvox-bench'
  # A little Windows-side stopper is not needed: ending the Wine process with
  # SIGINT reaches the console control handler as Ctrl+C.
  wine "$exe" card serve --pipe "$pipe" --mode flashloader --timing hs >"$work/serve.txt" 2>&1 &
  server=$!
  while ! grep -q "已就绪: " "$work/serve.txt" 2>/dev/null; do sleep 0.05; done
  wine "$exe" update "$sample" --card "$pipe" --json >"$work/update.json" 2>/dev/null
  kill -INT "$server"
  wait "$server" || true
  report "wine pipe (run $i)" "$work/update.json" "$work/serve.txt"
done
