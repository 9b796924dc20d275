#!/usr/bin/env bash
# Installs every Debian package that building, testing and the network lab
# need. Idempotent: runs apt-get only when something is missing, and
# refreshes the package lists at most once.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config clang-16 libclang-rt-16-dev
  # libraries
  nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev libmicrohttpd-dev
  libc-ares-dev zlib1g-dev libre2-dev libhowardhinnant-date-dev tzdata
  # e-mail and webhook delivery verify the servers' certificates
  ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-aiosmtpd openssl prometheus
  # the reports are checked by a Markdown renderer and a headless browser
  cmark chromium
  # network lab and peers
  iproute2 nftables mtr-tiny scamper tcpdump dnsmasq-base python3-dnslib util-linux
  # the side-by-side benchmark's floor: the lab's own cost of a round trip
  iputils-ping
  # a real terminal for the live trace grid (send-keys, capture-pane)
  tmux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
