#!/usr/bin/env bash
# Builds the fuzz targets with AFL++'s GCC plugin and runs campaigns; see
# fuzz/README.md. Works on a fresh Debian 12 machine (run as root, or with sudo).
#
#   fuzz/afl.sh setup                      packages and the plugin shim
#   fuzz/afl.sh build                      every fuzz target, in build/fuzz
#   fuzz/afl.sh run NAME [SECONDS]         one campaign (default 600 s)
#   fuzz/afl.sh campaign [SECONDS] [JOBS]  every target, JOBS at a time (default 600 s, 3)
#   fuzz/afl.sh report                     executions per second, corpus, findings
#   fuzz/afl.sh minimise NAME              the grown corpus, minimised, as seeds
#
# Campaign output goes to build/fuzz-out/NAME. Campaigns run under nice -n 10.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
OUT="$ROOT/build/fuzz-out"
AFL_DIR="$ROOT/build/afl-path"
REAL_AFL=/usr/lib/afl

# Every target has its seed corpus folder.
targets() {
  ls "$ROOT/fuzz/corpus"
}

setup() {
  local need=()
  for p in afl++ gcc-12-plugin-dev g++; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
  # AFL_PATH: the packaged runtime objects and plugins, with the GCC plugins
  # replaced by the shim built against the installed compiler.
  mkdir -p "$AFL_DIR"
  local plugin_dir
  plugin_dir="$(g++ -print-file-name=plugin)"
  local shim="$AFL_DIR/.shim.so"
  g++ -shared -fPIC -fno-rtti -O2 -I"$plugin_dir/include" -DAFL_REAL_DIR="\"$REAL_AFL\"" \
    "$ROOT/fuzz/afl/gcc_version_shim.cc" -o "$shim"
  for f in "$REAL_AFL"/*; do
    local name
    name="$(basename "$f")"
    rm -f "$AFL_DIR/$name"
    case "$name" in
      afl-gcc-*pass.so) cp "$shim" "$AFL_DIR/$name" ;;
      *) ln -s "$f" "$AFL_DIR/$name" ;;
    esac
  done
  # The shim must make the compiler work, or nothing else will.
  local probe
  probe="$(mktemp -d)"
  echo 'int main(void) { return 0; }' >"$probe/p.c"
  AFL_PATH="$AFL_DIR" AFL_QUIET=1 afl-gcc-fast "$probe/p.c" -o "$probe/p"
  rm -rf "$probe"
  echo "afl: plugin shim ready in $AFL_DIR"
}

build() {
  [ -x "$AFL_DIR/.shim.so" ] || setup
  export AFL_PATH="$AFL_DIR" AFL_QUIET=1
  CC=afl-gcc-fast CXX=afl-g++-fast cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMIO_TESTS=OFF -DZELMIO_APP=ON \
    -DZELMIO_FUZZ_DRIVER="$REAL_AFL/libAFLDriver.a" >/dev/null
  local all=()
  for t in $(targets); do all+=("fuzz_$t"); done
  cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target "${all[@]}"
  echo "afl: built ${#all[@]} targets in $BUILD/fuzz"
}

run_one() {
  local name="$1" seconds="${2:-600}"
  local bin="$BUILD/fuzz/fuzz_$name"
  [ -x "$bin" ] || { echo "afl: $bin is missing; run fuzz/afl.sh build" >&2; return 1; }
  rm -rf "$OUT/$name"
  mkdir -p "$OUT"
  # No UI; the machine's core pattern and CPU governor are left as they are.
  AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 \
    nice -n 10 afl-fuzz -V "$seconds" -t 1000 -m none -i "$ROOT/fuzz/corpus/$name" -o "$OUT/$name" \
    -- "$bin" >"$OUT/$name.log" 2>&1 || true
}

stat_of() {
  sed -n "s/^$2 *: *//p" "$1" | head -1
}

report() {
  printf '%-26s %10s %12s %8s %8s %7s\n' target execs_per_s total_execs corpus crashes hangs
  for t in $(targets); do
    local stats="$OUT/$t/default/fuzzer_stats"
    if [ ! -f "$stats" ]; then
      printf '%-26s %10s\n' "$t" "not run"
      continue
    fi
    local execs run_time
    execs="$(stat_of "$stats" execs_done)"
    run_time="$(stat_of "$stats" run_time)"
    local rate=0
    [ "${run_time:-0}" -gt 0 ] && rate=$((execs / run_time))
    printf '%-26s %10s %12s %8s %8s %7s\n' "$t" "$rate" "$execs" "$(stat_of "$stats" corpus_count)" \
      "$(stat_of "$stats" saved_crashes)" "$(stat_of "$stats" saved_hangs)"
  done
}

campaign() {
  local seconds="${1:-600}" jobs="${2:-3}"
  local running=0
  for t in $(targets); do
    echo "afl: $t for ${seconds}s"
    run_one "$t" "$seconds" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true
  report
}

minimise() {
  local name="$1"
  local queue="$OUT/$name/default/queue"
  [ -d "$queue" ] || { echo "afl: no campaign output for $name" >&2; return 1; }
  # afl-cmin refuses to work below /tmp.
  local tmp="$OUT/$name.all"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  cp "$ROOT/fuzz/corpus/$name"/* "$tmp/" 2>/dev/null || true
  cp "$queue"/id* "$tmp/"
  local min="$OUT/$name.min"
  rm -rf "$min"
  AFL_PATH="$AFL_DIR" afl-cmin -m none -t 1000 -i "$tmp" -o "$min" -- "$BUILD/fuzz/fuzz_$name" >/dev/null
  rm -rf "$tmp"
  # The hand-made seeds stay under their names; what the minimised set adds
  # is named by its content, so reruns add no copies.
  local have
  have="$(cd "$ROOT/fuzz/corpus/$name" && sha1sum -- * | cut -c1-40)"
  for f in "$min"/*; do
    local sum
    sum="$(sha1sum "$f" | cut -c1-40)"
    grep -q "$sum" <<<"$have" || cp "$f" "$ROOT/fuzz/corpus/$name/${sum:0:16}"
  done
  echo "afl: $name seeds: $(ls "$ROOT/fuzz/corpus/$name" | wc -l)"
}

case "${1:-}" in
  setup) setup ;;
  build) build ;;
  run) run_one "${2:?target name}" "${3:-600}" ;;
  campaign) campaign "${2:-600}" "${3:-3}" ;;
  report) report ;;
  minimise) minimise "${2:?target name}" ;;
  targets) targets ;;
  *) sed -n '2,13p' "$0"; exit 2 ;;
esac
