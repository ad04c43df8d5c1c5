#!/usr/bin/env bash
# Checks deploy/scamscope.service with systemd-analyze. The unit's ExecStart names the
# installed binary, which a checkout does not have, so the copy checked runs the one just built;
# every other line is checked as it is.
set -euo pipefail
src="$1" binary="$2"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found (Debian package systemd)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s#^ExecStart=/opt/scamscope/bin/scamscope#ExecStart=$binary#" "$src/deploy/scamscope.service" >"$tmp/scamscope.service"
grep -q "^ExecStart=$binary\$" "$tmp/scamscope.service" || { echo "ExecStart line not found"; exit 1; }
systemd-analyze verify "$tmp/scamscope.service"
echo "deploy/scamscope.service: verified"
