#!/usr/bin/env bash
# Installs the Debian packages the project needs.
# Usage: scripts/install-deps.sh          everything: build, test, benchmark,
#                                         package, lint, fuzz and the report's
#                                         browser test
#        scripts/install-deps.sh --demo   only what scripts/run needs: the
#                                         compiler, CMake, Ninja, the gateway's
#                                         libraries and Python 3
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

# The gateway and the collector build with these; the slave client, the
# demo's summary and the run report are Python 3 (standard library only).
# libssl-dev: OpenSSL, for TLS to the data server; openssl: the command that
# makes the throwaway certificates of `scripts/run --tls` and of the tests.
demo=(
  g++ cmake ninja-build pkg-config python3
  libasio-dev libsimdjson-dev libfmt-dev zlib1g-dev libssl-dev openssl
)
# The rest: tests and benchmarks (GoogleTest, Google Benchmark), the Debian
# package's dependencies (dpkg-dev), the run report's browser test
# (chromium), lint (clang-format-16, clang-tidy-16), the fuzz targets
# (clang-16 with its sanitizer and libFuzzer runtimes), and the metrics
# file's tests (promtool from prometheus checks the file; node exporter's
# textfile collector serves it).
rest=(
  dpkg-dev libgtest-dev libgmock-dev libbenchmark-dev
  chromium clang-format-16 clang-tidy-16 clang-16 libclang-rt-16-dev
  prometheus prometheus-node-exporter
)

case "${1:-}" in
  --demo) packages=("${demo[@]}") ;;
  "") packages=("${demo[@]}" "${rest[@]}") ;;
  *)
    echo "usage: $0 [--demo]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
