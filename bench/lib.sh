# What the benchmark scripts share; sourced by bench/run.sh, bench/load.sh and bench/bounded.sh
# after `set -euo pipefail`. bench_start NAME makes the work directory $work (removed at the end,
# with every process whose id went into pids) and names the script in messages.

bench_start() {
  bench_name=$1
  work=$(mktemp -d "/tmp/tarnwick-$1-XXXXXX")
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

fail() { echo "$bench_name: $*" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  for _ in $(seq 200); do port_open "$1" && return 0; sleep 0.05; done
  fail "nothing listens on 127.0.0.1:$1"
}

# The head of an nginx configuration named $1 (its log and pid file), up to inside http { }:
# one worker with $3 connections (default 1024) and, when $2 is given, that many descriptors.
nginx_head() {
  cat <<HEAD
daemon off;
worker_processes 1;
${2:+worker_rlimit_nofile $2;}
error_log $work/$1-error.log;
pid $work/$1.pid;
events { worker_connections ${3:-1024}; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
HEAD
}

# A throwaway CA ($work/pki/ca.pem) and a certificate for 127.0.0.1 and localhost issued by it
# ($work/pki/server.pem, its key server.key): the relay trusts the CA through SSL_CERT_FILE.
bench_pki() {
  local pki=$work/pki
  mkdir -p "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  printf 'subjectAltName = IP:127.0.0.1, DNS:localhost\nextendedKeyUsage = serverAuth\n' \
    >"$pki/server.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 1 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
}
