#!/usr/bin/env bash
# boot.sh [--via disk|shell|kernel] [--append TEXT] [--no-build] [IMAGE] [-- HARNESS_ARGS...]
#
# Installs what is missing, builds everything in build/host, then boots IMAGE
# (default: the image this build made, carrying the bundled test kernel) on
# qemu-system-aarch64 -M virt under Debian's UEFI firmware, with the serial
# console shown live and kept in build/host/boot-console.log.
#
#   --via disk    (default without --append) the image is \EFI\BOOT\BOOTAA64.EFI
#                 on a FAT disk; when it returns, the boot manager prints the
#                 status, e.g. "... failed to start Boot0001 ...: Load Error".
#   --via shell   (default with --append) the firmware's shell starts it from
#                 startup.nsh as "fs0:\karvo.efi TEXT" and reports the status.
#   --via kernel  QEMU's -kernel IMAGE -append TEXT. This firmware hangs when an
#                 image started this way returns, so nothing reports a status;
#                 the harness ends the run at the firmware's exception.
#   --append TEXT the load options (the kernel command line).
#   --no-build    skip set-up and build.
#   HARNESS_ARGS  more options for tools/qemu_run.py (--timeout 30, --tpm,
#                 --device virtio-rng-pci, --acpi-off, ...; QEMU's own options
#                 after a second --).
#
# Exit status: tools/qemu_run.py's: QEMU's own when it powers off (0 when the
# kernel shuts the machine down), 3 when the image returns an error status,
# 5 when the firmware faults, 124 on time-out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KARVO_BUILD_DIR:-$root/build/host}

via= append= have_append=0 build_first=1 image=
while [ $# -gt 0 ]; do
  case $1 in
    --via) via=${2:?--via needs disk, shell or kernel}; shift 2 ;;
    --append) append=${2?--append needs a text}; have_append=1; shift 2 ;;
    --no-build) build_first=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) echo "boot.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) [ -z "$image" ] || { echo "boot.sh: one image only" >&2; exit 2; }; image=$1; shift ;;
  esac
done
if [ -z "$via" ]; then
  if [ "$have_append" = 1 ]; then via=shell; else via=disk; fi
fi

if [ "$build_first" = 1 ]; then
  "$root/tools/setup.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  ninja -C "$build"
fi

if [ -z "$image" ]; then
  paths=$build/tests/e2e/image_paths.sh
  [ -f "$paths" ] || { echo "boot.sh: $paths missing: build first" >&2; exit 2; }
  # shellcheck source=/dev/null
  . "$paths"
  image=$KARVO_IMAGE_FILE
fi
[ -f "$image" ] || { echo "boot.sh: image not found: $image" >&2; exit 2; }

harness=(python3 "$root/tools/qemu_run.py" --timeout 120 --log "$build/boot-console.log")
case $via in
  disk)
    [ "$have_append" = 0 ] || { echo "boot.sh: a disk boot passes no load options; use --via shell" >&2; exit 2; }
    harness+=(--disk "$image") ;;
  shell) harness+=(--shell "$image" "--args=$append") ;;
  kernel)
    harness+=(--kernel "$image")
    [ "$have_append" = 0 ] || harness+=("--append=$append") ;;
  *) echo "boot.sh: --via takes disk, shell or kernel" >&2; exit 2 ;;
esac

echo "boot.sh: booting $image ($via)" >&2
exec "${harness[@]}" "$@"
