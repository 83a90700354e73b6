#!/usr/bin/env bash
# The relay under load through real web servers: lighttpd runs it as a CGI program, a second nginx
# passes requests to it as a resident FastCGI server (fastcgi_pass with kept connections), nginx is
# the origin, and ab (ApacheBench) plays 32 clients at once. The same loads go, in the same run,
# through two shell CGI programs under lighttpd and through the front nginx's own proxy_pass:
#   curl.sh   what an administrator would otherwise write: the header line, then curl -s "$QUERY_STRING"
#   cat.sh    the floor of the CGI path: the header line, then the same file from disk with cat
#   proxy     nginx's proxy_pass of the same file from the same origin, with kept upstream
#             connections: no relay behind nginx can beat it, so it is the limit
# Loads: a 16 MiB file, 64 requests a round, 32 at a time, LOAD_ROUNDS rounds (default 5); and
# 2,000 requests of a 1 KiB file, 32 at a time, LOAD_ROUNDS rounds, which also comes from the
# origin's HTTPS server (its certificate from a throwaway CA) through the resident relay
# (SSL_CERT_FILE as a fastcgi_param) and through proxy_pass (proxy_ssl_session_reuse on). The programs take turns round
# by round (order rotated), so that load from elsewhere on the machine hits all of them alike.
# The FastCGI server's memory is sampled while each load runs: the sum of the proportional set
# sizes (PSS) of the server and its request processes, so pages they share count once.
# Prints a Markdown table (medians over the rounds, the spread of the aggregate time) on standard
# output and the progress on standard error.
#
# A load must also stay correct, so every round is checked and any fault fails the benchmark:
#   - ab's count of body bytes is exactly requests x file size, with no failed or non-2xx request;
#   - while ab runs, sample fetches through the same server give the file's SHA-256;
#   - afterwards no process is left in the CGI directory, the FastCGI server has no request
#     process left, and lighttpd and the origin nginx hold as many descriptors as before (the
#     origin not counting the connections kept to it by the front nginx and by the request
#     processes of the FastCGI server; the FastCGI server and the
#     front nginx no more than before plus the connections nginx may keep);
#   - the FastCGI server's error log stays empty;
#   - lighttpd's error log has no line beyond its start-up lines.
# Run in a network namespace of its own (see README); needs lighttpd, nginx, ab, curl, openssl.
#   BUILD         build directory of the release binary (default build)
#   LOAD_ROUNDS   rounds of each load (default 5: the 16 MiB load sits close to its goal, and
#                 its spread between rounds is wider than a median of three settles)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${BUILD:-build}/tarnwick")
rounds=${LOAD_ROUNDS:-5}
[ -x "$binary" ] || { echo "load: $binary is missing; run \`make release\`" >&2; exit 1; }
for tool in lighttpd nginx ab curl sha256sum openssl; do
  command -v "$tool" >/dev/null || { echo "load: $tool is missing" >&2; exit 1; }
done

source bench/lib.sh
bench_start load

# --- files, origin, web server ---------------------------------------------------------------------
root=$work/root
cgi=$work/www/cgi-bin
mkdir -p "$root" "$cgi" "$work/tmp"
head -c 16777216 /dev/urandom >"$root/m16.bin"
head -c 1024 /dev/urandom >"$root/k1.bin"
chmod 644 "$root"/*
declare -A sha size
for f in m16.bin k1.bin; do
  sha[$f]=$(sha256sum <"$root/$f" | cut -d' ' -f1)
  size[$f]=$(stat -c %s "$root/$f")
done

install -m 755 "$binary" "$cgi/tarnwick"
cat >"$cgi/curl.sh" <<'EOF'
#!/bin/sh
printf 'Content-Type: application/octet-stream\r\n\r\n'; exec curl -s "$QUERY_STRING"
EOF
cat >"$cgi/cat.sh" <<EOF
#!/bin/sh
printf 'Content-Type: application/octet-stream\r\n\r\n'; exec cat "$root/\${QUERY_STRING##*/}"
EOF
chmod 755 "$cgi"/*.sh

origin_port=$(free_port)
tls_port=$(free_port)
bench_pki
pki=$work/pki
{ nginx_head nginx; cat <<EOF; } >"$work/nginx.conf"
  sendfile on;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$origin_port; root $root; }
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $root;
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" 2>>"$work/nginx-error.log" &
pids+=($!)

web_port=$(free_port)
cat >"$work/lighttpd.conf" <<EOF
server.modules = ("mod_cgi")
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $web_port
server.errorlog = "$work/lighttpd-error.log"
server.pid-file = "$work/lighttpd.pid"
server.upload-dirs = ("$work/tmp")
server.stream-response-body = 2
\$HTTP["url"] =~ "^/cgi-bin/" {
  cgi.assign = ("" => "")
}
EOF
lighttpd -D -f "$work/lighttpd.conf" 2>>"$work/lighttpd-error.log" &
lighttpd_pid=$!
pids+=($lighttpd_pid)

# The resident relay, and the front nginx that passes requests to it as the README shows, with
# kept connections; beside it, the same nginx's proxy_pass of the origin.
"$binary" --listen "unix:$work/tarnwick.sock" 2>>"$work/fcgi-error.log" &
fcgi_pid=$!
pids+=($fcgi_pid)
front_port=$(free_port)
{ nginx_head front; cat <<EOF; } >"$work/front.conf"
  upstream tarnwick { server unix:$work/tarnwick.sock; keepalive 32; }
  upstream origin { server 127.0.0.1:$origin_port; keepalive 32; }
  upstream origin_tls { server 127.0.0.1:$tls_port; keepalive 32; }
  server {
    listen 127.0.0.1:$front_port;
    location = /relay {
      include /etc/nginx/fastcgi_params;
      fastcgi_pass tarnwick;
      fastcgi_keep_conn on;
      fastcgi_buffering off;
      fastcgi_buffer_size 128k;
      fastcgi_buffers 4 128k;
    }
    location = /relay-tls {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SSL_CERT_FILE $pki/ca.pem;
      fastcgi_pass tarnwick;
      fastcgi_keep_conn on;
      fastcgi_buffering off;
      fastcgi_buffer_size 128k;
      fastcgi_buffers 4 128k;
    }
    location /proxy/ {
      proxy_pass http://origin/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
    location /proxy-tls/ {
      proxy_pass https://origin_tls/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_ssl_session_reuse on;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $pki/ca.pem;
      proxy_ssl_name localhost;
    }
  }
}
EOF
nginx -c "$work/front.conf" -p "$work" 2>>"$work/front-error.log" &
pids+=($!)
wait_port "$origin_port"
wait_port "$web_port"
wait_port "$front_port"
nginx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
front_worker=$(pgrep -P "$(cat "$work/front.pid")" | head -1)

url() {
  case $1 in
    fastcgi) echo "http://127.0.0.1:$front_port/relay?http://127.0.0.1:$origin_port/$2" ;;
    fastcgi-tls) echo "http://127.0.0.1:$front_port/relay-tls?https://127.0.0.1:$tls_port/$2" ;;
    proxy) echo "http://127.0.0.1:$front_port/proxy/$2" ;;
    proxy-tls) echo "http://127.0.0.1:$front_port/proxy-tls/$2" ;;
    *) echo "http://127.0.0.1:$web_port/cgi-bin/$1?http://127.0.0.1:$origin_port/$2" ;;
  esac
}

# One request of each program first: it must give the file, and it warms the page cache.
for program in tarnwick curl.sh cat.sh fastcgi proxy fastcgi-tls proxy-tls; do
  for f in m16.bin k1.bin; do
    got=$(curl -s "$(url "$program" "$f")" | sha256sum | cut -d' ' -f1)
    [ "$got" = "${sha[$f]}" ] || { echo "load: $program gave a wrong $f" >&2; exit 1; }
  done
done
log_lines=$(wc -l <"$work/lighttpd-error.log")
fds() { ls "/proc/$1/fd" | wc -l; }
lighttpd_fds=$(fds "$lighttpd_pid")
# The origin's descriptors but for the connections kept to it between requests (the front nginx's
# proxy_pass with keepalive, and the FastCGI server's request processes), which come and go on
# their own time.
kept_by_front() {
  ss -Htn state established "( dport = :$origin_port or dport = :$tls_port )" | wc -l
}
origin_fds() { echo $(($(fds "$nginx_worker") - $(kept_by_front))); }
nginx_fds=$(origin_fds)
fcgi_fds=$(fds "$fcgi_pid")
front_fds=$(fds "$front_worker")
# The request processes of the FastCGI server: all of them, those running a request, and those
# waiting for the next one (their name says so).
fcgi_all() { cat "/proc/$fcgi_pid/task/$fcgi_pid/children"; }
fcgi_waiting() {
  local pid
  for pid in $(fcgi_all); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tarnwick-idle ] && echo "$pid"
  done
  return 0
}
fcgi_children() {
  local pid
  for pid in $(fcgi_all); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tarnwick-idle ] || echo "$pid"
  done
  return 0
}
# The FastCGI server's memory: its PSS and its request processes', in KiB.
fcgi_pss() {
  local total=0 pid kib
  for pid in $fcgi_pid $(fcgi_all); do
    kib=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# Everything a round must leave as it found it.
check_after() {
  local label=$1 left=() link
  for _ in $(seq 100); do
    left=()
    for link in /proc/[0-9]*/cwd; do
      [ "$(readlink "$link" 2>/dev/null)" = "$cgi" ] && left+=("${link%/cwd}")
    done
    [ ${#left[@]} = 0 ] && [ "$(fds "$lighttpd_pid")" = "$lighttpd_fds" ] &&
      [ "$(origin_fds)" = "$nginx_fds" ] && [ -z "$(fcgi_children)" ] && break
    sleep 0.1
  done
  [ -z "$(fcgi_children)" ] || fail "$label: FastCGI request processes left: $(fcgi_children)"
  # It keeps up to 32 request processes waiting, with a descriptor for each.
  local waiting
  waiting=$(fcgi_waiting | wc -l)
  [ "$waiting" -le 32 ] || fail "$label: $waiting FastCGI request processes wait, over 32"
  # nginx keeps up to 32 connections to each of its three upstreams open between requests.
  [ "$(fds "$fcgi_pid")" -le $((fcgi_fds + 32 + waiting)) ] ||
    fail "$label: the FastCGI server holds $(fds "$fcgi_pid") descriptors, $fcgi_fds before"
  [ "$(fds "$front_worker")" -le $((front_fds + 96)) ] ||
    fail "$label: the front nginx holds $(fds "$front_worker") descriptors, $front_fds before"
  [ ! -s "$work/fcgi-error.log" ] ||
    fail "$label: the FastCGI server logged: $(head -5 "$work/fcgi-error.log")"
  [ ${#left[@]} = 0 ] || fail "$label: processes left in the CGI directory: ${left[*]}"
  [ "$(fds "$lighttpd_pid")" = "$lighttpd_fds" ] ||
    fail "$label: lighttpd holds $(fds "$lighttpd_pid") descriptors, $lighttpd_fds before"
  [ "$(origin_fds)" = "$nginx_fds" ] ||
    fail "$label: nginx holds $(origin_fds) descriptors besides the kept ones, $nginx_fds before"
  [ "$(wc -l <"$work/lighttpd-error.log")" = "$log_lines" ] ||
    fail "$label: lighttpd logged: $(tail -n +"$((log_lines + 1))" "$work/lighttpd-error.log" | head -5)"
}

# One ab run with sample fetches beside it. Prints: requests/s, seconds, p50 ms, p99 ms.
run_load() {
  local program=$1 file=$2 requests=$3 label="$1 $2" out=$work/ab.txt
  local samples=()
  ab -q -n "$requests" -c 32 "$(url "$program" "$file")" >"$out" 2>&1 &
  local ab_pid=$!
  for i in 1 2 3 4; do
    (curl -s "$(url "$program" "$file")" | sha256sum | cut -d' ' -f1 >"$work/sample.$i") &
    samples+=($!)
  done
  if [ "$program" = fastcgi ] || [ "$program" = fastcgi-tls ]; then
    local peak=0 now
    while kill -0 "$ab_pid" 2>/dev/null; do
      now=$(fcgi_pss)
      [ "$now" -gt "$peak" ] && peak=$now
      sleep 0.05
    done
    echo "$peak" >"$work/peak.$file"
  fi
  wait "$ab_pid" || fail "$label: ab failed: $(tail -3 "$out")"
  for pid in "${samples[@]}"; do wait "$pid"; done
  for i in 1 2 3 4; do
    [ "$(cat "$work/sample.$i")" = "${sha[$file]}" ] || fail "$label: a sampled response differs"
  done
  python3 - "$out" "$requests" "${size[$file]}" "$label" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
requests, size, label = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def field(name):
    m = re.search(r"^" + re.escape(name) + r":\s+([0-9.]+)", text, re.M)
    return m.group(1) if m else None
def pct(p):
    m = re.search(r"^\s+" + str(p) + r"%\s+(\d+)", text, re.M)
    return m.group(1) if m else None
problems = []
if field("Complete requests") != str(requests): problems.append(f"complete {field('Complete requests')}")
if field("Failed requests") != "0": problems.append(f"failed {field('Failed requests')}")
if field("Non-2xx responses") is not None: problems.append(f"non-2xx {field('Non-2xx responses')}")
body = field("HTML transferred")
if body != str(requests * size): problems.append(f"body bytes {body}, not {requests * size}")
if problems:
    print(f"load: {label}: " + ", ".join(problems), file=sys.stderr)
    sys.exit(1)
print(field("Requests per second"), field("Time taken for tests"), pct(50), pct(99))
EOF
  check_after "$label"
}

# The 1 KiB load also comes from the origin's HTTPS server, through the resident relay and through
# proxy_pass (TLS sessions reused).
programs=(tarnwick curl.sh cat.sh fastcgi proxy)
small_programs=("${programs[@]}" fastcgi-tls proxy-tls)
declare -A results peaks
for load in "m16.bin 64" "k1.bin 2000"; do
  read -r file requests <<<"$load"
  these=("${programs[@]}")
  [ "$file" = k1.bin ] && these=("${small_programs[@]}")
  echo "## load: $file, $requests requests a round, 32 at a time, $rounds rounds" >&2
  for round in $(seq 0 $((rounds - 1))); do
    for k in $(seq 0 $((${#these[@]} - 1))); do
      program=${these[$(((k + round) % ${#these[@]}))]}
      line=$(run_load "$program" "$file" "$requests")
      echo "  round $((round + 1)) $program: $line (req/s, s, p50 ms, p99 ms)" >&2
      results[$file.$program]+="$line;"
      if [ "$program" = fastcgi ]; then peaks[$file]+="$(cat "$work/peak.$file");"; fi
    done
  done
done

args=()
for program in "${programs[@]}"; do args+=("${results[m16.bin.$program]}"); done
for program in "${small_programs[@]}"; do args+=("${results[k1.bin.$program]}"); done
python3 - "$rounds" "${peaks[m16.bin]}" "${peaks[k1.bin]}" "${args[@]}" <<'EOF'
import statistics, sys
rounds = int(sys.argv[1])
peak16 = max(int(x) for x in sys.argv[2].split(";") if x)
peak1 = max(int(x) for x in sys.argv[3].split(";") if x)
def parse(arg):
    rows = [list(map(float, r.split())) for r in arg.split(";") if r.strip()]
    return {k: [r[i] for r in rows] for i, k in enumerate(("rate", "time", "p50", "p99"))}
data = [parse(a) for a in sys.argv[4:]]
names = ["tarnwick, CGI under lighttpd", "shell + curl, CGI", "shell + cat, CGI (floor)",
         "tarnwick, FastCGI under nginx", "nginx proxy_pass (limit)",
         "tarnwick, FastCGI under nginx, HTTPS origin", "nginx proxy_pass, HTTPS origin (limit)"]
med = lambda xs: statistics.median(xs)
print(f"| load (32 concurrent, {rounds} rounds) | program | requests/s | aggregate time | p50 | p99 |")
print("|---|---|---:|---:|---:|---:|")
for title, block in (("16 MiB, 64 requests", data[:5]), ("1 KiB, 2,000 requests", data[5:])):
    for name, d in zip(names, block):
        t = d["time"]
        print(f"| {title} | {name} | {med(d['rate']):.1f} | {med(t):.2f} s ({min(t):.2f}–{max(t):.2f}) "
              f"| {med(d['p50']):.0f} ms | {med(d['p99']):.0f} ms |")
relay, shell, floor, fcgi, proxy = data[:5]
small_relay, small_shell, small_floor, small_fcgi, small_proxy, tls_fcgi, tls_proxy = data[5:]
def verdict(ok): return "met" if ok else "MISSED"
r1 = med(relay["time"]) / med(floor["time"])
r2 = med(relay["time"]) / med(shell["time"])
r3 = med(small_relay["rate"]) / med(small_floor["rate"])
r4 = med(small_relay["rate"]) / med(small_shell["rate"])
f1 = med(small_fcgi["rate"]) / med(small_floor["rate"])
f2 = med(small_fcgi["rate"]) / med(small_proxy["rate"])
f4 = med(tls_fcgi["rate"]) / med(tls_proxy["rate"])
f3 = med(fcgi["time"]) / med(relay["time"])
print()
print("| load ratio | value | target | |")
print("|---|---:|---|---|")
print(f"| 16 MiB: CGI relay time / floor time | {r1:.2f} | ≤ 1.15 | {verdict(r1 <= 1.15)} |")
print(f"| 16 MiB: CGI relay time / shell + curl time | {r2:.2f} | | |")
print(f"| 16 MiB: FastCGI relay time / CGI relay time | {f3:.2f} | ≤ 1 | {verdict(f3 <= 1)} |")
print(f"| 1 KiB: CGI relay rate / floor rate | {r3:.2f} | ≥ 0.95 | {verdict(r3 >= 0.95)} |")
print(f"| 1 KiB: CGI relay rate / shell + curl rate | {r4:.2f} | | |")
print(f"| 1 KiB: FastCGI relay rate / floor rate | {f1:.2f} | ≥ 3 | {verdict(f1 >= 3)} |")
print(f"| 1 KiB: FastCGI relay rate / proxy_pass rate | {f2:.2f} "
      f"({med(small_fcgi['rate']):.0f} / {med(small_proxy['rate']):.0f} requests/s) | ≥ 0.5 | "
      f"{verdict(f2 >= 0.5)} |")
print(f"| 1 KiB, HTTPS origin: FastCGI relay rate / proxy_pass rate | {f4:.2f} "
      f"({med(tls_fcgi['rate']):.0f} / {med(tls_proxy['rate']):.0f} requests/s) | ≥ 0.5 | "
      f"{verdict(f4 >= 0.5)} |")
print(f"| FastCGI server's peak memory (PSS of the server and its request processes), 16 MiB load "
      f"| {peak16 / 1024:.1f} MiB | | |")
print(f"| the same, 1 KiB load | {peak1 / 1024:.1f} MiB | | |")
print()
print("Every round: ab's body bytes exact, no failed or non-2xx request, 4 sampled responses "
      "with the file's SHA-256, no process or descriptor left behind, nothing in lighttpd's or "
      "the FastCGI server's error log.")
EOF
