#!/usr/bin/env bash
# Runs every benchmark of the project and prints a Markdown table of the relay against curl, both
# measured in this run on the same files over loopback:
#   - HTTP 1 GiB throughput (nginx origin), HTTPS 1 GiB throughput (nginx with TLS, its
#     certificate from a throwaway CA made here) and FTP 1 GiB throughput (vsftpd, active mode),
#     wall clock, standard output into a pipe;
#   - whole-process time for a 1 KiB HTTP file (the relay makes a HEAD and a GET) and for a 1 KiB
#     FTP file (vsftpd, active mode);
#   - peak resident memory of each of those runs;
# then the relay under load through a real web server against two shell CGI programs
# (bench/load.sh, a table of its own), and the resident server at its bound of request processes
# (bench/bounded.sh, a table of its own).
# Needs root (vsftpd listens on 127.0.0.1:21, the port the relay always uses), a release build
# (`make bench` makes it) and nginx, vsftpd, curl, openssl, hyperfine and GNU time (installed if
# missing).
#   BUILD   build directory of the release binary (default build)
#   RUNS    rounds of each 1 GiB pair, after one warm-up round (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${BUILD:-build}/tarnwick")
runs=${RUNS:-5}

[ -x "$binary" ] || { echo "bench: $binary is missing; run \`make bench\`" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench: needs root (vsftpd on port 21)" >&2; exit 1; }
bash scripts/install-test-deps.sh

source bench/lib.sh
if port_open 21; then
  echo "bench: 127.0.0.1:21 is taken (tests running?); try again when it is free" >&2
  exit 1
fi

bench_start bench

# --- the benchmark of the connection's counted read, a program of its own ---------------------
echo "## ReadToStream, 1 GiB over loopback" >&2
bash bench/read_to_stream.sh >&2

# --- files and origins ---------------------------------------------------------------------------
root=$work/root
mkdir -p "$root" "$work/tmp" "$work/empty"
fallocate -l 1G "$root/big.bin" 2>/dev/null || dd if=/dev/zero of="$root/big.bin" bs=1M count=1024 status=none
dd if=/dev/urandom of="$root/small.bin" bs=1024 count=1 status=none
chmod 644 "$root"/*

http_port=$(free_port)
https_port=$(free_port)
# A throwaway CA and a certificate for 127.0.0.1 issued by it; the relay trusts the CA through
# SSL_CERT_FILE, curl through --cacert.
bench_pki
pki=$work/pki
{ nginx_head nginx; cat <<EOF; } > "$work/nginx.conf"
  sendfile on;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$http_port; root $root; }
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $root;
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" 2>>"$work/nginx-error.log" &
pids+=($!)

cat > "$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=21
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=NO
anon_root=$root
ftp_username=ftp
no_anon_password=YES
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
connect_from_port_20=NO
pasv_enable=YES
port_enable=YES
xferlog_enable=NO
dirmessage_enable=NO
EOF
vsftpd "$work/vsftpd.conf" 2>>"$work/vsftpd-error.log" &
pids+=($!)
wait_port "$http_port"
wait_port "$https_port"
wait_port 21

http_big="http://127.0.0.1:$http_port/big.bin"
http_small="http://127.0.0.1:$http_port/small.bin"
https_big="https://127.0.0.1:$https_port/big.bin"
ftp_big="ftp://127.0.0.1/big.bin"
ftp_small="ftp://127.0.0.1/small.bin"
ca=$pki/ca.pem
# The relay reads its address from QUERY_STRING, set for each measurement as a web server sets
# it; curl runs in the same environment, so neither pays for a wrapper the other does not.

# A wrong result would make the timings meaningless: check the byte counts once first.
check() {
  local got head
  got=$(SSL_CERT_FILE=$ca QUERY_STRING=$1 "$binary" | wc -c)
  # The header block ends at the first empty line; its lines depend on what the origin tells.
  # (The relay sees its output close once head has enough, so its exit code is not the point.)
  head=$({ SSL_CERT_FILE=$ca QUERY_STRING=$1 "$binary" || true; } | head -c 65536 |
    python3 -c 'import sys; print(sys.stdin.buffer.read().find(b"\r\n\r\n") + 4)')
  [ "$head" -gt 3 ] && [ "$got" = $((head + 1073741824)) ] ||
    { echo "bench: relaying $1 gave $got bytes, not a header block and 1 GiB" >&2; exit 1; }
}
check "$http_big" $'Content-Type: application/octet-stream\r\n\r\n'
check "$https_big" $'Content-Type: application/octet-stream\r\n\r\n'
check "$ftp_big" $'Content-Type: application/octet-stream\r\nContent-Length: 1073741824\r\n\r\n'

# --- timings -------------------------------------------------------------------------------------
# The two 1 GiB transfers of a pair run alternately, round after round (order swapped every
# round), so that a burst of load from elsewhere on the machine hits both alike; hyperfine would
# run all of one before the other. Prints, per command, the median wall-clock seconds and the
# median processor seconds (user + system of the whole pipeline, the same `cat` in both).
interleave() {
  SSL_CERT_FILE=$ca QUERY_STRING=$1 python3 - "$runs" "$2" "$3" <<'EOF'
import resource, statistics, subprocess, sys, time
rounds, commands = int(sys.argv[1]), sys.argv[2:]
def run(command, wall, cpu):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(["bash", "-c", command], check=True)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall.append(elapsed)
    cpu.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    print(f"  {elapsed:6.2f} s  {command}", file=sys.stderr)
for command in commands:  # warm-up: page cache, servers' first connections
    run(command, [], [])
wall = {c: [] for c in commands}
cpu = {c: [] for c in commands}
for i in range(rounds):
    for command in (commands if i % 2 == 0 else commands[::-1]):
        run(command, wall[command], cpu[command])
# Per command: median wall clock, median processor time, and every round's wall clock (in the
# order the rounds ran), for the spread of the round-by-round ratios.
for command in commands:
    print(statistics.median(wall[command]), statistics.median(cpu[command]),
          ",".join(f"{t:.4f}" for t in wall[command]))
EOF
}
echo "## HTTP 1 GiB" >&2
mapfile -t http_t < <(interleave "$http_big" "$binary | cat >/dev/null" \
  "curl -s $http_big | cat >/dev/null")
echo "## HTTPS 1 GiB" >&2
mapfile -t https_t < <(interleave "$https_big" "$binary | cat >/dev/null" \
  "curl -s --cacert $ca $https_big | cat >/dev/null")
echo "## FTP 1 GiB" >&2
mapfile -t ftp_t < <(interleave "$ftp_big" "$binary | cat >/dev/null" \
  "curl -s -P 127.0.0.1 $ftp_big | cat >/dev/null")
# Short runs, many of them: hyperfine, median. Per command: the median and the quartiles (the
# spread).
whole_process() {
  QUERY_STRING=$1 hyperfine --style basic --export-json "$work/small.json" -N \
    --warmup 20 --runs 300 "$binary" "$2" >&2
  python3 -c '
import json, statistics, sys
for r in json.load(open(sys.argv[1]))["results"]:
    q = statistics.quantiles(r["times"], n=4)
    print(r["median"], q[0], q[2])' "$work/small.json"
}
echo "## HTTP 1 KiB, whole process" >&2
mapfile -t small_t < <(whole_process "$http_small" "curl -s $http_small")
echo "## FTP 1 KiB, whole process" >&2
mapfile -t ftp_small_t < <(whole_process "$ftp_small" "curl -s -P 127.0.0.1 $ftp_small")

for t in "${http_t[1]:-}" "${https_t[1]:-}" "${ftp_t[1]:-}" "${small_t[1]:-}" \
  "${ftp_small_t[1]:-}"; do
  [ -n "$t" ] || { echo "bench: a timing failed" >&2; exit 1; }
done

# --- peak resident memory (KiB) ------------------------------------------------------------------
# The pipe's reader is not part of what is measured: time wraps only the first command.
peak_rss() {
  SSL_CERT_FILE=$ca QUERY_STRING=$1 bash -c "/usr/bin/time -v -o $work/time.txt $2 | cat >/dev/null"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}
rss_relay_http=$(peak_rss "$http_big" "$binary")
rss_curl_http=$(peak_rss "" "curl -s $http_big")
rss_relay_https=$(peak_rss "$https_big" "$binary")
rss_curl_https=$(peak_rss "" "curl -s --cacert $ca $https_big")
rss_relay_ftp=$(peak_rss "$ftp_big" "$binary")
rss_curl_ftp=$(peak_rss "" "curl -s -P 127.0.0.1 $ftp_big")
rss_relay_small=$(peak_rss "$http_small" "$binary")
rss_curl_small=$(peak_rss "" "curl -s $http_small")

# --- the table -----------------------------------------------------------------------------------
# Ratios are of medians; the spread beside a 1 GiB ratio is that of the rounds' own ratios (each
# round ran both commands back to back), beside a 1 KiB time its quartiles.
python3 - "${http_t[@]}" "${https_t[@]}" "${ftp_t[@]}" "${small_t[@]}" "${ftp_small_t[@]}" \
  "$rss_relay_http" "$rss_curl_http" "$rss_relay_https" "$rss_curl_https" \
  "$rss_relay_ftp" "$rss_curl_ftp" "$rss_relay_small" "$rss_curl_small" <<'EOF'
import sys
args = sys.argv[1:]
pairs = [[line.split() for line in args[2 * i:2 * i + 2]] for i in range(3)]  # HTTP, HTTPS, FTP
small = [[float(x) for x in line.split()] for line in args[6:8]]
ftp_small = [[float(x) for x in line.split()] for line in args[8:10]]
rss = [float(x) for x in args[10:]]
gib = 1024.0
def speed(t): return f"{t:.2f} s ({gib / t:.0f} MiB/s)"
def mib(k): return f"{k / 1024:.1f} MiB"
def verdict(ok): return "" if ok is None else "met" if ok else "MISSED"
def wall_ratio(relay, curl):
    rounds = [float(a) / float(b) for a, b in zip(relay[2].split(","), curl[2].split(","))]
    r = float(relay[0]) / float(curl[0])
    return r, f"{r:.2f} ({min(rounds):.2f}–{max(rounds):.2f})"
rows = []
for name, (relay, curl), goal in zip(["HTTP", "HTTPS", "FTP"], pairs, [0.55, 0.85, 0.55]):
    r, text = wall_ratio(relay, curl)
    rows.append((f"{name} 1 GiB to a pipe, wall clock", speed(float(relay[0])),
                 speed(float(curl[0])), text, f"≤ {goal}", r <= goal))
for name, (relay, curl) in zip(["HTTP", "HTTPS", "FTP"], pairs):
    rows.append((f"{name} 1 GiB, processor time", f"{float(relay[1]):.2f} s",
                 f"{float(curl[1]):.2f} s", f"{float(relay[1]) / float(curl[1]):.2f}", "", None))
def ms(t, q1, q3): return f"{t * 1000:.2f} ms ({q1 * 1000:.2f}–{q3 * 1000:.2f})"
for name, ((st, sq1, sq3), (sc, cq1, cq3)), goal in [
        ("HTTP 1 KiB, whole process (HEAD and GET against one GET)", small, 0.25),
        ("FTP 1 KiB, whole process (active mode, both)", ftp_small, 0.5)]:
    rows.append((name, ms(st, sq1, sq3), ms(sc, cq1, cq3), f"{st / sc:.2f}", f"≤ {goal}",
                 st / sc <= goal))
for i, name in enumerate(["HTTP 1 GiB", "HTTPS 1 GiB", "FTP 1 GiB", "HTTP 1 KiB"]):
    r, c = rss[2 * i], rss[2 * i + 1]
    limit = 8 if name.startswith("HTTPS") else 4
    rows.append((f"peak RSS, {name}", mib(r), mib(c), f"{r / c:.2f}", f"≤ {limit} MiB",
                 r <= limit * 1024))
print("| measurement | tarnwick | curl | tarnwick / curl | goal | |")
print("|---|---:|---:|---:|---|---|")
for name, t, c, text, goal, ok in rows:
    print(f"| {name} | {t} | {c} | {text} | {goal} | {verdict(ok)} |")
EOF

# --- under load, through a real web server ------------------------------------------------------
echo >&2
echo "## Under load: lighttpd running the relay and two shell CGI programs, nginx origin" >&2
echo
BUILD=$(dirname "$binary") bash bench/load.sh

# --- the resident server at its bound -------------------------------------------------------------
echo >&2
echo "## The resident server at its bound: 512 clients at once, TARNWICK_MAX_PROCESSES=64" >&2
echo
BUILD=$(dirname "$binary") bash bench/bounded.sh
