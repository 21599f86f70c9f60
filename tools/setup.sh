#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian's packages.
# Safe to run again: it only installs what is missing.
set -euo pipefail

host_packages=(
  cmake ninja-build make g++ pkg-config python3
  clang-16 lld-16 llvm-16 libclang-rt-16-dev libfuzzer-16-dev
  googletest libgtest-dev libbenchmark-dev
  zlib1g-dev libfdt-dev
  qemu-system-arm qemu-efi-aarch64 ipxe-qemu u-boot-qemu
  sbsigntool openssl
  swtpm swtpm-tools
  python3-pyelftools python3-pefile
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
need_sysroot=0
[ -f "$arm64_sysroot/usr/lib/aarch64-linux-gnu/libfdt.a" ] || need_sysroot=1

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -ne 0 ] || [ "$need_sysroot" = 1 ]; then
  # Both the arm64 packages and the libfdt download need the architecture.
  update=0
  [ ${#missing[@]} -eq 0 ] || update=1
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
    update=1
  fi
  [ "$update" = 0 ] || "${sudo_cmd[@]}" apt-get update -qq
fi

if [ ${#missing[@]} -ne 0 ]; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$need_sysroot" = 1 ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # apt run as root downloads as its sandbox user _apt, which must own the
  # directory (run as another user it downloads as that user).
  if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
  (cd "$tmp" && apt-get download -qq libfdt-dev:arm64 libfdt1:arm64)
  mkdir -p "$arm64_sysroot"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$arm64_sysroot"; done
fi
