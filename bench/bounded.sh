#!/usr/bin/env bash
# The resident FastCGI server at its bound: CLIENTS clients (default 512) ask at once, through a
# front nginx as the README sets it up, for a file that a slow origin (nginx, limit_rate) takes
# about a second to send, while the server runs with TARNWICK_MAX_PROCESSES=PROCESSES (default
# 64). Requests beyond the cap wait for a free process; those still waiting after the queue time
# (TARNWICK_QUEUE_TIME, default 10 s) get the 503 page.
#
# Checked, and any fault fails the benchmark:
#   - every client gets an answer: the file whole (its SHA-256), or the 503 page with Retry-After
#     (or a 429, were a client limit set); nothing lost, cut or failed otherwise;
#   - never more than PROCESSES request processes work at once (sampled every 20 ms from /proc);
#   - the server's error log holds the one "reached TARNWICK_MAX_PROCESSES" line and nothing else;
#   - afterwards no request process is left working.
# Prints a Markdown table on standard output (the answers, the peak of working processes, the
# peak memory of the whole server: the sum of the proportional set sizes of the server and all its
# request processes) and the progress on standard error.
# Run in a network namespace of its own (see README); needs nginx and python3.
#   BUILD      build directory of the release binary (default build)
#   CLIENTS    clients at once (default 512)
#   PROCESSES  TARNWICK_MAX_PROCESSES (default 64)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${BUILD:-build}/tarnwick")
clients=${CLIENTS:-512}
processes=${PROCESSES:-64}
[ -x "$binary" ] || { echo "bounded: $binary is missing; run \`make release\`" >&2; exit 1; }
for tool in nginx python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "bounded: $tool is missing" >&2; exit 1; }
done

source bench/lib.sh
bench_start bounded

root=$work/root
mkdir -p "$root" "$work/tmp"
head -c 131072 /dev/urandom >"$root/f.bin"
chmod 644 "$root/f.bin"
sha=$(sha256sum <"$root/f.bin" | cut -d' ' -f1)

# The origin sends 128 KiB a second to each client: a relay holds its process about a second.
origin_port=$(free_port)
{ nginx_head origin 8192 4096; cat <<EOF; } >"$work/origin.conf"
  default_type application/octet-stream;
  server { listen 127.0.0.1:$origin_port backlog=4096; root $root; limit_rate 128k; }
}
EOF
nginx -c "$work/origin.conf" -p "$work" 2>>"$work/origin-error.log" &
pids+=($!)

TARNWICK_MAX_PROCESSES=$processes "$binary" --listen "unix:$work/tarnwick.sock" \
  2>>"$work/fcgi-error.log" &
fcgi_pid=$!
pids+=($fcgi_pid)
front_port=$(free_port)
{ nginx_head front 8192 4096; cat <<EOF; } >"$work/front.conf"
  upstream tarnwick { server unix:$work/tarnwick.sock; keepalive 32; }
  server {
    listen 127.0.0.1:$front_port backlog=4096;
    location = /relay {
      include /etc/nginx/fastcgi_params;
      fastcgi_pass tarnwick;
      fastcgi_keep_conn on;
      fastcgi_buffering off;
      fastcgi_buffer_size 128k;
      fastcgi_buffers 4 128k;
      fastcgi_read_timeout 300s;
    }
  }
}
EOF
nginx -c "$work/front.conf" -p "$work" 2>>"$work/front-error.log" &
pids+=($!)
wait_port "$origin_port"
wait_port "$front_port"
for _ in $(seq 100); do [ -S "$work/tarnwick.sock" ] && break; sleep 0.05; done

url_path="/relay?http://127.0.0.1:$origin_port/f.bin"
# One request first: the file must come whole.
got=$(python3 - "$front_port" "$url_path" <<'EOF'
import hashlib, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(f"GET {sys.argv[2]} HTTP/1.0\r\nHost: x\r\n\r\n".encode())
data = b""
while chunk := s.recv(65536):
    data += chunk
print(hashlib.sha256(data.split(b"\r\n\r\n", 1)[1]).hexdigest())
EOF
)
[ "$got" = "$sha" ] || fail "a single request gave a wrong file"
# Nothing at the cap yet.
[ ! -s "$work/fcgi-error.log" ] || fail "the server logged: $(head -3 "$work/fcgi-error.log")"

# The request processes at work (a waiting one is named tarnwick-idle), and the server's memory.
sampler() {
  local peak_working=0 peak_pss=0 working pss pid kib comm
  while [ ! -e "$work/done" ]; do
    working=0
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$fcgi_pid/smaps_rollup")
    for pid in $(cat "/proc/$fcgi_pid/task/$fcgi_pid/children"); do
      comm=$(cat "/proc/$pid/comm" 2>/dev/null || true)
      [ -n "$comm" ] && [ "$comm" != tarnwick-idle ] && working=$((working + 1))
      kib=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
      pss=$((pss + ${kib:-0}))
    done
    [ "$working" -gt "$peak_working" ] && peak_working=$working
    [ "$pss" -gt "$peak_pss" ] && peak_pss=$pss
    sleep 0.02
  done
  echo "$peak_working $peak_pss" >"$work/peaks"
}
sampler &
sampler_pid=$!
pids+=($sampler_pid)

echo "## $clients clients at once, TARNWICK_MAX_PROCESSES=$processes" >&2
python3 - "$front_port" "$url_path" "$clients" "$sha" >"$work/answers" <<'EOF'
import asyncio, hashlib, sys, time
port, path, clients, sha = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
start = asyncio.Event()

async def client():
    await start.wait()
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(f"GET {path} HTTP/1.0\r\nHost: x\r\n\r\n".encode())
        await writer.drain()
        data = await asyncio.wait_for(reader.read(), 120)
        writer.close()
    except Exception as e:
        return ("failed", type(e).__name__)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("HTTP/"):
        return ("failed", "no status line")
    status = lines[0].split()[1]
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    if status == "200":
        return ("200", "") if hashlib.sha256(body).hexdigest() == sha else ("failed", "wrong body")
    if status in ("503", "429") and headers.get("retry-after", "").isdigit() and b"Tarnwick" in body:
        return (status, "")
    return ("failed", f"status {status}")

async def main():
    tasks = [asyncio.create_task(client()) for _ in range(clients)]
    await asyncio.sleep(0.2)
    began = time.monotonic()
    start.set()
    results = await asyncio.gather(*tasks)
    print(f"{time.monotonic() - began:.2f}")
    for status, why in results:
        print(status, why)

asyncio.run(main())
EOF
touch "$work/done"
wait "$sampler_pid"
read -r peak_working peak_pss <"$work/peaks"
seconds=$(head -1 "$work/answers")
ok=$(grep -c '^200 ' "$work/answers" || true)
busy=$(grep -c '^503 ' "$work/answers" || true)
limited=$(grep -c '^429 ' "$work/answers" || true)
failed=$(grep -c '^failed' "$work/answers" || true)
echo "  $ok whole, $busy 503, $limited 429, $failed failed in $seconds s;" \
  "at most $peak_working working, $((peak_pss / 1024)) MiB" >&2

[ "$failed" = 0 ] || fail "$failed requests failed: $(grep '^failed' "$work/answers" | sort | uniq -c | head -5)"
[ $((ok + busy + limited)) = "$clients" ] || fail "$((ok + busy + limited)) answers for $clients clients"
[ "$peak_working" -le "$processes" ] || fail "$peak_working request processes worked at once"
lines=$(grep -vc "^tarnwick: reached TARNWICK_MAX_PROCESSES ($processes); consider raising it$" \
  "$work/fcgi-error.log" || true)
[ "$lines" = 0 ] || fail "the server logged: $(head -5 "$work/fcgi-error.log")"
grep -q "reached TARNWICK_MAX_PROCESSES" "$work/fcgi-error.log" || fail "the cap was never reached"
for _ in $(seq 100); do
  left=0
  for pid in $(cat "/proc/$fcgi_pid/task/$fcgi_pid/children"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" = tarnwick-idle ] || left=$((left + 1))
  done
  [ "$left" = 0 ] && break
  sleep 0.1
done
[ "$left" = 0 ] || fail "$left request processes still work"

echo "| $clients clients at once, TARNWICK_MAX_PROCESSES=$processes | value |"
echo "|---|---:|"
echo "| whole files (SHA-256 checked) | $ok |"
echo "| 503 with Retry-After (waited past TARNWICK_QUEUE_TIME) | $busy |"
echo "| 429 with Retry-After | $limited |"
echo "| lost, cut or failed otherwise | $failed |"
echo "| request processes working at once, sampled peak | $peak_working |"
echo "| server's peak memory (PSS of the server and all its request processes) | $(awk "BEGIN {printf \"%.1f MiB\", $peak_pss / 1024}") |"
echo "| wall clock for all answers | $seconds s |"
