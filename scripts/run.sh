#!/usr/bin/env bash
# Runs the relay once as a CGI host would and prints its response. With an address, relays that
# address (plain or reversed). Without one, starts a small origin on 127.0.0.1, relays a file from
# it, and stops it again.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${BUILD:-build}/tarnwick
url=${1:-}
if [ -n "$url" ]; then
  exec env -i QUERY_STRING="$url" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET "$binary"
fi
root=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cp scripts/demo/* "$root/"
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$root" >/dev/null 2>&1 &
origin=$!
trap 'kill $origin 2>/dev/null || true; wait $origin 2>/dev/null || true; rm -rf "$root"' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
address="http://127.0.0.1:$port/hello.txt"
echo "# relaying $address (QUERY_STRING as a web server would set it)" >&2
status=0
env -i QUERY_STRING="$address" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET "$binary" || status=$?
exit $status
