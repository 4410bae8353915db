#!/usr/bin/env bash
# Installs the Debian packages the gateway needs to build, test, benchmark and
# package (chromium: the run report's browser test renders the page with it;
# prometheus and prometheus-node-exporter: the metrics file's tests check it
# with promtool and serve it with the exporter's textfile collector), and fuzz
# (clang-16 with its sanitizer and libFuzzer runtimes).
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config python3 dpkg-dev
  libasio-dev libsimdjson-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium clang-format-16 clang-tidy-16 clang-16 libclang-rt-16-dev
  prometheus prometheus-node-exporter
)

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
