#!/usr/bin/env bash
# boot.sh [--firmware edk2|uboot] [--via disk|shell|kernel] [--append TEXT] [--no-build] [IMAGE]
#         [-- HARNESS_ARGS...]
#
# Installs what is missing, builds the image in build/host (the image and what
# it is made from, not the unit tests or fuzz targets), then boots IMAGE
# (default: the image this build made, carrying the bundled test kernel) on
# qemu-system-aarch64 -M virt under Debian's EDK2 or U-Boot, with the serial
# console shown live and kept in build/host/boot-console.log.
#
#   --firmware edk2   (default) Debian's EDK2 build (AAVMF), started as --via says.
#   --firmware uboot  Debian's U-Boot: the image is \EFI\BOOT\BOOTAA64.EFI on a
#                 FAT disk, loaded and started from U-Boot's prompt ("fatload",
#                 then "bootefi") with --append TEXT as bootargs, its load
#                 options; when it returns, U-Boot prints
#                 "## Application failed, r = N". Only --via disk.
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
# The machine has the harness's 1 GiB (--memory to change it). The test kernel
# inflates to 48 MiB and does not fit with 128 MiB; with 96 MiB or less the
# firmware itself faults.
#
# Exit status: 2 for bad arguments (before anything is built); else
# tools/qemu_run.py's: QEMU's own when it powers off (0 when the
# kernel shuts the machine down), 3 when the image returns an error status,
# 5 when the firmware faults, 124 on time-out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KARVO_BUILD_DIR:-$root/build/host}

usage() { echo "boot.sh: $*" >&2; echo "usage: boot.sh [--firmware edk2|uboot] [--via disk|shell|kernel] [--append TEXT] [--no-build] [IMAGE] [-- HARNESS_ARGS...] (see --help)" >&2; exit 2; }

# Every argument is checked before anything is installed or built.
firmware=edk2 via= append= have_append=0 build_first=1 image=
while [ $# -gt 0 ]; do
  case $1 in
    --firmware) [ $# -ge 2 ] || usage "--firmware needs edk2 or uboot"; firmware=$2; shift 2 ;;
    --firmware=*) firmware=${1#--firmware=}; shift ;;
    --via) [ $# -ge 2 ] || usage "--via needs disk, shell or kernel"; via=$2; shift 2 ;;
    --via=*) via=${1#--via=}; shift ;;
    --append) [ $# -ge 2 ] || usage "--append needs a text"; append=$2; have_append=1; shift 2 ;;
    --append=*) append=${1#--append=}; have_append=1; shift ;;
    --no-build) build_first=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) usage "unknown option $1" ;;
    *) [ -z "$image" ] || usage "one image only ($image, then $1)"; image=$1; shift ;;
  esac
done
case $firmware in
  edk2) ;;
  uboot)
    [ -z "$via" ] || [ "$via" = disk ] || usage "U-Boot starts the image from the disk only (--via disk)"
    via=disk ;;
  *) usage "--firmware takes edk2 or uboot, not '$firmware'" ;;
esac
if [ -z "$via" ]; then
  if [ "$have_append" = 1 ]; then via=shell; else via=disk; fi
fi
case $via in
  disk) [ "$have_append" = 0 ] || [ "$firmware" = uboot ] ||
          usage "an EDK2 disk boot passes no load options; use --via shell or --via kernel" ;;
  shell|kernel) ;;
  *) usage "--via takes disk, shell or kernel, not '$via'" ;;
esac
if [ -n "$image" ]; then
  [ -f "$image" ] || usage "image not found: $image"
fi

if [ "$build_first" = 1 ]; then
  "$root/tools/setup.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  # Only the image and what it is made from (its libraries, the test kernel):
  # unit tests, fuzz targets and the rest of the host build are not needed.
  ninja -C "$build" karvo_image
fi

if [ -z "$image" ]; then
  paths=$build/tests/e2e/image_paths.sh
  [ -f "$paths" ] || { echo "boot.sh: $paths missing: build first" >&2; exit 2; }
  # shellcheck source=/dev/null
  . "$paths"
  image=$KARVO_IMAGE_FILE
fi
[ -f "$image" ] || { echo "boot.sh: image not found: $image (build first)" >&2; exit 2; }

harness=(python3 "$root/tools/qemu_run.py" --firmware "$firmware" --timeout 120 --log "$build/boot-console.log")
case $via in
  disk)
    harness+=(--disk "$image")
    [ "$have_append" = 0 ] || harness+=("--append=$append") ;;
  shell) harness+=(--shell "$image" "--args=$append") ;;
  kernel)
    harness+=(--kernel "$image")
    [ "$have_append" = 0 ] || harness+=("--append=$append") ;;
esac

echo "boot.sh: booting $image ($firmware, $via)" >&2
exec "${harness[@]}" "$@"
