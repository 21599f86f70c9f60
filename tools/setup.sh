#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian's packages.
# Safe to run again: it only installs what is missing.
set -euo pipefail

host_packages=(
  cmake ninja-build make g++ pkg-config python3
  clang-16 lld-16 llvm-16 libclang-rt-16-dev libfuzzer-16-dev
  googletest libgtest-dev libbenchmark-dev
  zlib1g-dev libfdt-dev
  qemu-system-arm qemu-efi-aarch64 ipxe-qemu
  sbsigntool openssl
  swtpm swtpm-tools tpm2-tools
  mtools dosfstools
  python3-libfdt
)
arm64_packages=(zlib1g-dev:arm64)
# libfdt-dev and libfdt-dev:arm64 conflict with each other, so the arm64 build of
# libfdt is unpacked from its Debian package into a sysroot of the project's own.
arm64_sysroot="$(cd "$(dirname "$0")/.." && pwd)/.deps/arm64-sysroot"

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${host_packages[@]}" "${arm64_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$arm64_sysroot/usr/lib/aarch64-linux-gnu/libfdt.a" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  tmp=$(mktemp -d)
  chmod 777 "$tmp"  # apt, run as root, downloads as its own user
  (cd "$tmp" && apt-get download -qq libfdt-dev:arm64 libfdt1:arm64)
  mkdir -p "$arm64_sysroot"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$arm64_sysroot"; done
  rm -rf "$tmp"
fi
