#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer)
# and runs each for FUZZ_SECONDS (default 60), FUZZ_JOBS (default 2) at a time. The seeds in
# fuzz/corpus/<target> are read only; what a run learns goes to <build>/corpus/<target>, and any
# crashing, leaking or slow input to <build>/findings/<target>/. Prints runs, coverage and
# findings per target; the exit code is 1 when any target found something.
#   FUZZ_TARGETS="fuzz_pasv fuzz_socks" FUZZ_SECONDS=600 bash fuzz/run.sh
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-2}"

# clang with its libFuzzer runtime; Debian's packages when missing.
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null
  fi
fi
command -v clang++ >/dev/null || { echo "run.sh: clang++ is missing" >&2; exit 2; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-O1 -g" \
  -DCMAKE_CXX_COMPILER=clang++ -DTARNWICK_FUZZ=ON -DTARNWICK_SANITIZE=ON \
  -DTARNWICK_TESTS=OFF >/dev/null || exit 2

# Longest input per target: texts a little over a line, responses of a few kilobytes.
declare -A max_len=(
  [fuzz_intake]=1100 [fuzz_percent_decode]=1100 [fuzz_split_uri]=1100 [fuzz_header_list]=4096
  [fuzz_internet_date]=128 [fuzz_wrap]=1024 [fuzz_http_response]=8192 [fuzz_chunk_size]=8192
  [fuzz_reply]=4096 [fuzz_pasv]=512 [fuzz_socks]=600 [fuzz_download_headers]=1100
  [fuzz_settings]=1100 [fuzz_tls_facing]=4096 [fuzz_fcgi_records]=16384)
targets=(${FUZZ_TARGETS:-fuzz_intake fuzz_percent_decode fuzz_split_uri fuzz_header_list
         fuzz_internet_date fuzz_wrap fuzz_http_response fuzz_chunk_size fuzz_reply fuzz_pasv
         fuzz_socks fuzz_download_headers fuzz_settings fuzz_tls_facing
         fuzz_fcgi_records})
cmake --build "$build" --target "${targets[@]}" -j "$jobs" >/dev/null || exit 2

run_one() {
  local t="$1" work="$build/corpus/$1" found="$build/findings/$1" log="$build/findings/$1.log"
  mkdir -p "$work" "$found"
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$found/" \
    "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1
}

# Findings are counted from this run only: an earlier run's artifacts stay for reading, but must
# not be reported again as this run's.
started=$(mktemp)
trap 'rm -f "$started"' EXIT
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
done
wait

status=0
printf '%-22s %12s %8s %8s %s\n' target runs cov ft findings
for t in "${targets[@]}"; do
  log="$build/findings/$t.log"
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$')
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+')
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+')
  findings=$(find "$build/findings/$t" -type f -newer "$started" | wc -l)
  printf '%-22s %12s %8s %8s %s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$findings"
  if [ "$findings" != 0 ] || grep -qE 'ERROR: (libFuzzer|AddressSanitizer)|runtime error' "$log"; then
    status=1
    find "$build/findings/$t" -type f -newer "$started" | sed 's/^/    /'
  fi
done
exit $status
