#!/usr/bin/env bash
# Sets everything up, builds (Release) and runs the service on port 9000 (SERVICE_LISTEN
# overrides). Without a configured model endpoint it starts the offline assessor on loopback
# and points the service at it (ASSESSOR_PORT, default 9001, picks its loopback port).
# Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target scamscope scamscope-assessor

# Is a model endpoint configured? The environment first, then the first service.yml /
# service.json the service itself would read (build/ and its parents, then the home folder).
configured_endpoint() {
  python3 - "$root/build" "${HOME:-}" <<'PY'
import json, os, sys
for k, v in os.environ.items():
    if k.lower() == "model_endpoint" and v:
        print(v); sys.exit(0)
dirs, d = [], os.path.abspath(sys.argv[1])
while True:
    dirs.append(d)
    if os.path.dirname(d) == d: break
    d = os.path.dirname(d)
if sys.argv[2]: dirs.append(sys.argv[2])
def norm(k): return str(k).lower().replace("-", "").replace("_", "")
for d in dirs:
    for name in ("service.yml", "service.json"):
        p = os.path.join(d, name)
        if not os.path.isfile(p): continue
        try:
            with open(p, encoding="utf-8") as f: text = f.read()
            try:
                import yaml; data = yaml.safe_load(text)
            except ImportError:
                data = json.loads(text)
        except Exception:
            sys.exit(0)
        if isinstance(data, dict):
            for k, v in data.items():
                if norm(k) == "modelendpoint" and v: print(v)
        sys.exit(0)
PY
}

pids=()
stop_all() {
  trap '' INT TERM HUP
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap 'stop_all; exit 0' INT TERM HUP

if [ -z "$(configured_endpoint)" ]; then
  assessor_port=${ASSESSOR_PORT:-9001}
  assessor_listen=127.0.0.1:$assessor_port
  echo "scamscope: no model endpoint configured; using the offline assessor on $assessor_listen."
  echo "scamscope: to use a hosted model, set MODEL_ENDPOINT (https://.../v3/openai/chat/completions)"
  echo "scamscope: and MODEL_API_TOKEN, or modelEndpoint / modelApiToken in service.yml."
  build/scamscope-assessor --listen "$assessor_listen" &
  pids+=($!)
  # The service starts once the assessor accepts connections (at most 5 s).
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$assessor_port") 2>/dev/null && break
    kill -0 "${pids[0]}" 2>/dev/null || { echo "scamscope: the offline assessor did not start" >&2; exit 1; }
    sleep 0.1
  done
  export MODEL_ENDPOINT="http://$assessor_listen/v3/openai/chat/completions"
  export MODEL_API_TOKEN=${MODEL_API_TOKEN:-offline}
fi
(cd build && exec ./scamscope) &
pids+=($!)
listen=${SERVICE_LISTEN:-9000}
echo "scamscope: open http://localhost:${listen##*:}/ (Ctrl-C stops)"
# Either process ending ends both.
wait -n "${pids[@]}" || true
stop_all
