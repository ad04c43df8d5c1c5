#!/usr/bin/env bash
# Sets everything up, builds (Release) and runs the service on http://127.0.0.1:9000/.
#
# - Listens on this machine only (127.0.0.1) unless SERVICE_LISTEN (or `listen` in
#   service.yml) says otherwise, e.g. SERVICE_LISTEN=0.0.0.0:9000 for every address.
# - Without a configured model endpoint it starts the offline assessor on 127.0.0.1
#   (ASSESSOR_PORT, default 9001) and points the service at it.
# - The JSON log goes to logs/scamscope.log under the checkout (LOG_FILE overrides); the
#   terminal gets the address to open, the model in use, one line per check and errors.
# - A port that is taken stops it with a message naming the port and exit status 1.
# - Ctrl-C, SIGTERM and SIGHUP stop both processes, also when it was started in the
#   background or under nohup.
#
#   scripts/run.sh [--port N]     --port N: listen on 127.0.0.1:N instead of 9000
#
# For tests: SCAMSCOPE_SKIP_SETUP=1 skips installing and building; SCAMSCOPE_BUILD_DIR
# names the folder with the binaries (default build/).
set -euo pipefail

# A shell started in the background (`&` from a script, nohup) inherits SIGINT or SIGHUP
# ignored, and bash cannot trap a signal ignored on entry: start again with all three at
# their defaults so that the traps below hold however this was started.
if [ -z "${SCAMSCOPE_RUN_SIGNALS:-}" ]; then
  export SCAMSCOPE_RUN_SIGNALS=1
  exec env --default-signal=INT,TERM,HUP bash "$0" "$@"
fi
unset SCAMSCOPE_RUN_SIGNALS

port_arg=
while [ $# -gt 0 ]; do
  case $1 in
    --port)
      [ $# -ge 2 ] || { echo "scamscope: --port needs a number" >&2; exit 2; }
      port_arg=$2
      shift 2
      ;;
    --port=*) port_arg=${1#--port=}; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "scamscope: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
case $port_arg in
  "") ;;
  *[!0-9]* ) echo "scamscope: --port needs a number from 1 to 65535, not $port_arg" >&2; exit 2 ;;
  *) [ "$port_arg" -ge 1 ] && [ "$port_arg" -le 65535 ] || { echo "scamscope: --port needs a number from 1 to 65535" >&2; exit 2; } ;;
esac

cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${SCAMSCOPE_BUILD_DIR:-$root/build}
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac

say() { printf 'scamscope: %s\n' "$*"; }
fail() { printf 'scamscope: %s\n' "$*" >&2; exit 1; }

if [ -z "${SCAMSCOPE_SKIP_SETUP:-}" ]; then
  say "checking packages and building (the first run takes a few minutes)..."
  scripts/install-deps.sh
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target scamscope scamscope-assessor >/dev/null
fi
for bin in scamscope scamscope-assessor; do
  [ -x "$build_dir/$bin" ] || fail "$build_dir/$bin is missing; run scripts/run.sh without SCAMSCOPE_SKIP_SETUP to build it"
done

# A setting as the service would see it: the environment first (name case ignored), then
# the first service.yml / service.json from build/ upwards, then the home folder.
setting() {
  python3 - "$1" "$build_dir" "${HOME:-}" <<'PY'
import json, os, sys
want, start, home = sys.argv[1], sys.argv[2], sys.argv[3]
def norm(k): return str(k).lower().replace("-", "").replace("_", "")
env_names = {"listen": "service_listen", "modelendpoint": "model_endpoint", "ocrlanguages": "ocr_languages"}
for k, v in os.environ.items():
    if k.lower() == env_names[norm(want)] and v:
        print(v); sys.exit(0)
dirs, d = [], os.path.abspath(start)
while True:
    dirs.append(d)
    if os.path.dirname(d) == d: break
    d = os.path.dirname(d)
if home: dirs.append(home)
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
                if norm(k) == norm(want) and v not in (None, ""): print(v)
        sys.exit(0)
PY
}

# ---------------------------------------------------------------- log file
log=${LOG_FILE:-$root/logs/scamscope.log}
case $log in /*) ;; *) log=$root/$log ;; esac
# The log holds the chat texts: its folder is readable by this user only when made here.
[ -d "$(dirname "$log")" ] || mkdir -p -m 700 "$(dirname "$log")"
touch "$log" || fail "cannot write the log file $log"
export LOG_FILE=$log
log_start=$(stat -c %s "$log")

# Screenshots are read in English and simplified Chinese unless OCR_LANGUAGES (or
# `ocrLanguages` in service.yml) names other Tesseract languages.
[ -n "$(setting ocrLanguages)" ] || export OCR_LANGUAGES=eng+chi_sim

# ---------------------------------------------------------------- processes and stopping
pids=()
stop_all() {
  trap '' INT TERM HUP
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  # Each gets 10 s to stop cleanly, then it is killed.
  for p in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
trap 'echo; say "stopping..."; stop_all; say "stopped"; exit 0' INT TERM HUP

# host:port of a listen value ("9000" or ":9000" -> every address).
port_of() { printf '%s' "${1##*:}"; }

# ---------------------------------------------------------------- model
if [ -n "$port_arg" ]; then
  export SERVICE_LISTEN=127.0.0.1:$port_arg
fi
listen=$(setting listen)
if [ -z "$listen" ]; then
  listen=127.0.0.1:9000
  export SERVICE_LISTEN=$listen
fi
port=$(port_of "$listen")
case $listen in
  *:*) host=${listen%:*} ;;
  *) host= ;;
esac
host=${host#[}; host=${host%]}

endpoint=$(setting modelEndpoint)
if [ -z "$endpoint" ]; then
  assessor_port=${ASSESSOR_PORT:-9001}
  assessor_listen=127.0.0.1:$assessor_port
  assessor_log=$(dirname "$log")/assessor.log
  : >"$assessor_log"
  build_assessor=$build_dir/scamscope-assessor
  "$build_assessor" --listen "$assessor_listen" >>"$assessor_log" 2>&1 &
  pids+=($!)
  # The service starts once the assessor listens (at most 10 s).
  ready=
  for _ in $(seq 100); do
    if grep -q "listening on" "$assessor_log"; then ready=1; break; fi
    kill -0 "${pids[0]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    why=$(grep -m1 "cannot listen" "$assessor_log" || true)
    stop_all
    if printf '%s' "$why" | grep -qi "in use"; then
      fail "port $assessor_port (the offline assessor, 127.0.0.1:$assessor_port) is already in use. Stop the program using it, or pick another port: ASSESSOR_PORT=9101 scripts/run.sh"
    fi
    fail "the offline assessor did not start on $assessor_listen${why:+: $why} (see $assessor_log)"
  fi
  export MODEL_ENDPOINT="http://$assessor_listen/v3/openai/chat/completions"
  # The assessor takes any token; a fresh random one per run, since the log scrubs the token
  # from every text it writes (a word such as "offline" would vanish from logged chat texts).
  export MODEL_API_TOKEN=${MODEL_API_TOKEN:-$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')}
  model_line="offline assessor on $assessor_listen (rules on this machine; chat texts stay here)"
else
  model_line="hosted model at ${endpoint%%\?*} (the texts to judge are sent there)"
fi

# ---------------------------------------------------------------- service
(cd "$build_dir" && exec ./scamscope >>"$log" 2>&1) &
service_pid=$!
pids+=("$service_pid")

# Waits for the "started" record of this run, or the service's end (at most 20 s).
started=
for _ in $(seq 200); do
  if tail -c +"$((log_start + 1))" "$log" | grep -q '"info":"started"'; then started=1; break; fi
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$started" ]; then
  why=$(tail -c +"$((log_start + 1))" "$log" | python3 -c '
import json, sys
for line in sys.stdin:
    i = line.find("{")
    try: r = json.loads(line[i:]) if i >= 0 else None
    except ValueError: r = None
    if r and r.get("logType") == "serverError": print(r.get("error", "")); break
')
  stop_all
  if printf '%s' "$why" | grep -qi "in use"; then
    fail "port $port ($listen) is already in use: is scamscope already running? Stop it, or pick another port: scripts/run.sh --port 9100"
  fi
  fail "the service did not start on $listen${why:+: $why} (see $log)"
fi

case $host in
  "" | 0.0.0.0 | :: | "*")
    open_host=127.0.0.1
    reach="every address of this machine: anyone on your network can use it and their texts are logged here"
    ;;
  127.* | localhost | ::1)
    open_host=$host
    reach="this machine only; to let other devices in, set SERVICE_LISTEN=0.0.0.0:$port (plain HTTP: put a TLS proxy in front)"
    ;;
  *)
    open_host=$host
    reach="$host only"
    ;;
esac
case $open_host in *:*) open_host="[$open_host]" ;; esac
say "open http://$open_host:$port/ in your browser (Ctrl-C stops)"
say "listening on $reach"
say "model: $model_line"
say "log: $log"

# ---------------------------------------------------------------- one line per check
python3 -u - "$log" "$log_start" <<'PY' &
import json, os, sys, time
from collections import deque

path, offset = sys.argv[1], int(sys.argv[2])
answers = deque()  # (score, reason) of finished model calls, oldest first
urls = deque()
fetch_errors = deque()

def band(score):
    return "high risk" if score >= 50 else "medium risk" if score >= 25 else "low risk"

def content_of(ans):
    # "ans" is the model's answer: its text, or the decoded answer with Choices[0].Message.Content.
    if isinstance(ans, str):
        return ans
    def get(obj, name):
        if isinstance(obj, dict):
            for k, v in obj.items():
                if k.lower() == name: return v
        return None
    choices = get(ans, "choices")
    if isinstance(choices, list) and choices:
        content = get(get(choices[0], "message"), "content")
        if isinstance(content, str): return content
    return ""

def answer_of(ans):
    ans = content_of(ans)
    i = ans.find("{")
    while i >= 0:
        try:
            obj, _ = json.JSONDecoder().raw_decode(ans[i:])
            if isinstance(obj, dict): return obj.get("risk_score"), obj.get("risk_reason")
        except ValueError:
            pass
        i = ans.find("{", i + 1)
    return None, None

def verdict(kind, item):
    score, reason = item if item else (None, None)
    if not isinstance(score, int):
        return f"{kind}: no verdict"
    line = f"{kind}: {band(score)}, score {score} of 100"
    return line + (f" ({reason})" if isinstance(reason, str) and reason else "")

def out(text):
    print(time.strftime("%H:%M:%S"), text, flush=True)

def handle(rec):
    kind, msg = rec.get("logType"), rec.get("info") or rec.get("error")
    try:
        extra = json.loads(rec.get("extra") or "{}")
    except ValueError:
        extra = {}
    if kind == "serverError":
        out(f"service error: {rec.get('error', '')}")
    elif msg == "ask stopped":
        answers.append(answer_of(extra.get("ans", "")))
    elif msg == "ask error":
        answers.append(None)
        out(f"error: the model call failed: {extra.get('err', '')}")
    elif msg == "UrlTest":
        urls.append(str(extra.get("url", "")))
    elif msg in ("222Err", "223Err", "224Err"):
        fetch_errors.append(str(extra.get("err", "")))
    elif msg in ("sendTextScore", "sendImgScore"):
        out(verdict("chat text" if msg == "sendTextScore" else "screenshot", answers.popleft() if answers else None))
    elif msg in ("parseTextResp error", "parseImgResp error"):
        if answers: answers.popleft()
        what = "chat text" if msg.startswith("parseText") else "screenshot"
        out(f"{what}: check failed, no usable score in the model's answer ({extra.get('err', '')})")
    elif msg == "ckwebsite2":
        url = urls.popleft() if urls else ""
        score = extra.get("score")
        if score == -2:
            why = fetch_errors.popleft() if fetch_errors else ""
            out(f"web address {url}: the page could not be fetched (-2{': ' + why if why else ''})")
        elif score == -1:
            if answers: answers.popleft()
            out(f"web address {url}: the assessment failed (-1)")
        else:
            item = answers.popleft() if answers else (score, None)
            out(verdict(f"web address {url}", (score, item[1] if item else None)))
    elif kind == "error" and msg not in ("Read WS error", "ckwebsiteErr"):
        err = extra.get("err")
        out(f"error: {msg}" + (f": {err}" if err else ""))

with open(path, encoding="utf-8", errors="replace") as f:
    f.seek(offset)
    pending = ""
    while True:
        chunk = f.readline()
        if not chunk:
            time.sleep(0.2)
            continue
        pending += chunk
        if not pending.endswith("\n"):
            continue
        line, pending = pending, ""
        i = line.find("{")
        if i < 0:
            continue
        try:
            rec = json.loads(line[i:])
        except ValueError:
            continue
        if isinstance(rec, dict):
            handle(rec)
PY
pids+=($!)

# Either process ending ends all of them.
status=0
wait -n "${pids[@]}" || status=$?
if ! kill -0 "$service_pid" 2>/dev/null; then
  say "the service stopped unexpectedly (see $log); stopping"
elif [ -z "$endpoint" ] && ! kill -0 "${pids[0]}" 2>/dev/null; then
  say "the offline assessor stopped unexpectedly (see $(dirname "$log")/assessor.log); stopping"
else
  say "the check reporter stopped unexpectedly; stopping"
fi
stop_all
exit $((status == 0 ? 1 : status))
