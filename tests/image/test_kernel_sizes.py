#!/usr/bin/env python3
"""The image builds and passes every build check around kernels of many
sizes: a few bytes, a few kilobytes and a few megabytes, each at every length
modulo 8, so that the payload's length moves the code, the read-only data
and the headers' values through every alignment.

Each image is linked again from the objects and libraries of the image build
(its relink.json), with only the payload and the code-region size made anew;
the sizes run in parallel.

usage: test_kernel_sizes.py RELINK_JSON [--jobs N]
"""

import argparse
import concurrent.futures
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECKS = os.path.join(ROOT, "tools", "image_checks.py")
GRANULE = 64 * 1024
SIZE_CLASSES = (72, 3 * 4096, 3 * 1024 * 1024)


def kernel_bytes(length, seed):
    """Code-like content: compressible, but not to nothing."""
    rng = random.Random(seed)
    words = [rng.getrandbits(32).to_bytes(4, "little") for _ in range(64)]
    out = bytearray()
    while len(out) < length:
        out += rng.choice(words) if rng.random() < 0.9 else rng.getrandbits(32).to_bytes(4, "little")
    return bytes(out[:length])


def run(command, cwd):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{result.stdout}")
    return result.stdout


def exec_region_object(recipe, region, work):
    """KERNEL_EXEC_REGION_BYTES for one value, made as the build makes it."""
    kernel = os.path.join(work, "region-kernel.bin")
    with open(kernel, "wb") as f:
        f.truncate(region)
    source, value = os.path.join(work, "kernel_exec_region.cpp"), os.path.join(work, "exec_region_bytes.txt")
    run([sys.executable, CHECKS, "exec-region", "--kernel", kernel, "--bytes", str(region),
         "--out", source, "--value-out", value], work)
    obj = os.path.join(work, "kernel_exec_region.o")
    run([recipe["compiler"], f"--target={recipe['target']}", "-std=c++20", *recipe["image_flags"], "-I", ROOT,
         "-c", source, "-o", obj], work)
    return obj


def build_and_check(recipe, length, work):
    os.makedirs(work)
    kernel = os.path.join(work, "kernel.bin")
    with open(kernel, "wb") as f:
        f.write(kernel_bytes(length, length))
    region = (length + GRANULE - 1) // GRANULE * GRANULE  # the largest value the kernel allows
    gz = os.path.join(work, "kernel.gz")
    run([sys.executable, CHECKS, "compress", kernel, gz], work)
    payload = os.path.join(work, "payload.o")
    run([recipe["compiler"], f"--target={recipe['target']}", f'-DKARVO_PAYLOAD_FILE="{gz}"',
         "-c", os.path.join(ROOT, "boot", "image", "payload.S"), "-o", payload], work)
    objects = [o for o in recipe["objects"]
               if not o.endswith(("payload.S.obj", "payload.S.o", "kernel_exec_region.cpp.obj", "kernel_exec_region.cpp.o"))]
    objects += [payload, exec_region_object(recipe, region, work)]
    for name, base in (("image", "0"), ("shifted", recipe["shifted_base"])):
        run([recipe["lld"], *recipe["link_options"], f"--defsym=KARVO_LINK_BASE={base}", f"-Map={name}.map",
             *objects, *recipe["libraries"], "-o", f"{name}.elf"], work)
        run([recipe["objcopy"], "-O", "binary", f"{name}.elf", f"{name}.bin"], work)
    report = run([sys.executable, CHECKS, "verify", "--elf", "image.elf", "--image", "image.bin",
                  "--shifted-elf", "shifted.elf", "--shifted-image", "shifted.bin",
                  "--allow-list", recipe["allow_list"], "--sbat", recipe["sbat"], "--exec-region", str(region),
                  "--kernel", kernel, "--map", "image.map"], work)
    run([sys.executable, CHECKS, "sign", "image.bin", "--work-dir", work, "--sbsign", recipe["sbsign"],
         "--sbverify", recipe["sbverify"], "--openssl", recipe["openssl"]], work)
    run([sys.executable, CHECKS, "zimg", "image.bin", "--kernel", kernel], work)
    return next(line for line in report.splitlines() if line.startswith("karvo stub size"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("recipe")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = parser.parse_args()
    with open(args.recipe) as f:
        recipe = json.load(f)
    lengths = [size + residue for size in SIZE_CLASSES for residue in range(8)]
    work = tempfile.mkdtemp(prefix="karvo-kernel-sizes-")
    passed, failed = 0, 0
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            jobs = {length: pool.submit(build_and_check, recipe, length, os.path.join(work, str(length)))
                    for length in lengths}
            for length, job in jobs.items():
                try:
                    print(f"kernel of {length} bytes: ok, {job.result()}")
                    passed += 1
                except Exception as e:  # noqa: BLE001 - every failure is reported with its length
                    print(f"kernel of {length} bytes: FAILED\n{e}")
                    failed += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"kernel sizes: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
