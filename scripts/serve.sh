#!/usr/bin/env bash
# Runs the release build of the relay as a CGI program under lighttpd on 127.0.0.1 until Ctrl-C,
# with the start page (web/index.html, unchanged) at "/". Also starts a small demo origin so that
# there is a file to try at once. The first line printed is the start page's address.
#   SERVE_PORT  port of the web server (default 8080)
#   BUILD       build directory holding the release binary (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
port=${SERVE_PORT:-8080}
binary=${BUILD:-build}/tarnwick

if [ ! -x "$binary" ]; then
  echo "serve: $binary is missing; run \`make serve\` (it builds the release binary first)" >&2
  exit 1
fi
if ! command -v lighttpd >/dev/null && [ ! -x /usr/sbin/lighttpd ]; then
  bash scripts/install-test-deps.sh
fi
lighttpd_bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)

work=$(mktemp -d /tmp/tarnwick-serve-XXXXXX)
chmod 755 "$work"
server_pid=
origin_pid=
cleanup() {
  trap - EXIT INT TERM
  for pid in $server_pid $origin_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $server_pid $origin_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "serve: stopping" >&2; exit 0' INT TERM

mkdir -p "$work/htdocs/cgi-bin" "$work/demo"
cp "$binary" "$work/htdocs/cgi-bin/tarnwick"
chmod 755 "$work/htdocs/cgi-bin/tarnwick"
cp web/index.html "$work/htdocs/index.html"
chmod 644 "$work/htdocs/index.html"
cp scripts/demo/* "$work/demo/"

cat > "$work/lighttpd.conf" <<EOF
server.modules = ("mod_indexfile", "mod_accesslog", "mod_cgi", "mod_staticfile")
server.document-root = "$work/htdocs"
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html; charset=utf-8")
accesslog.filename = "$work/access.log"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/error.log"
server.pid-file = "$work/lighttpd.pid"
# Relayed data goes to the client as it arrives instead of being spooled to disk first.
server.stream-response-body = 2
# Pass the query string to the relay as the browser sent it: normalising its escapes would break
# reversed addresses ("%23" reversed is "32%").
server.http-parseopts = ("url-normalize" => "disable")
\$HTTP["url"] =~ "^/cgi-bin/" {
  cgi.assign = ("" => "")
}
EOF

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

if port_open "$port"; then
  echo "serve: 127.0.0.1:$port is taken; choose another with SERVE_PORT=..." >&2
  exit 1
fi
"$lighttpd_bin" -D -f "$work/lighttpd.conf" &
server_pid=$!

origin_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$origin_port" --bind 127.0.0.1 --directory "$work/demo" >/dev/null 2>&1 &
origin_pid=$!

for _ in $(seq 200); do
  port_open "$port" && port_open "$origin_port" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if ! port_open "$port"; then
  echo "serve: lighttpd did not start:" >&2
  cat "$work/error.log" >&2 2>/dev/null || true
  exit 1
fi

reverse() {
  local s=$1 r= i
  for ((i = ${#s} - 1; i >= 0; i--)); do r+=${s:i:1}; done
  printf '%s' "$r"
}
base="http://127.0.0.1:$port/cgi-bin/tarnwick"
demo="http://127.0.0.1:$origin_port/hello.txt"
cat <<EOF
Start page: http://127.0.0.1:$port/
  (paste an address there, for example the demo file $demo)
The relay itself is at $base; links straight to it:
  $base?$demo
  $base?$(reverse "$demo")
  (the same demo file, the second time with the address written backwards;
   ftp://HOST/path/ gives an FTP directory listing)
Web server logs: $work/error.log, $work/access.log
Press Ctrl-C to stop.
EOF
wait "$server_pid"
