#!/usr/bin/env python3
"""Counts the fused multiply-add instructions in the CPU kernels' object code.

The scheme fuses a fixed number of products per point, every one written as
an explicit fused_multiply_add; the build forbids the compiler to fuse on its
own (-ffp-contract=off). So each compiled copy of a point's arithmetic (one
per vector width, plus scalar remainders) must hold exactly that many fused
instructions:

    fd_u: 2 per stencil order + 2 transverse + 4 memories + 1 density
          correction + 2 velocities  = 25 with the half-width 8, 2 + 9 = 11
          in the loop of the variant for any half-width;
    fd_p: 2 per order + 2 transverse + 4 memories + 1 nonlinear factor
          + 1 pressure step            = 24 with half-width 8, 2 + 8 = 10.

A count that is no multiple of these figures means the compiler fused
something the scheme does not, or dropped a fusion. Other kernels fuse
nothing. Without FMA in the target (QUILLOW_NATIVE=OFF on an older machine)
std::fma becomes a library call and nothing is counted here.

usage: tools/count_fused_ops.py [object file]   (default: the build's launch_cpu.cpp.o)
"""

import re
import subprocess
import sys
from collections import defaultdict

DEFAULT_OBJECT = ("build/CMakeFiles/quillow_solver.dir/src/gpu/2d/multiple_relaxation/"
                  "kernels/launch_cpu.cpp.o")
PER_POINT = {"fd_u": (25, 11), "fd_p": (24, 10)}  # (half-width 8, any half-width)
FUSED = re.compile(r"\tv?f(n)?m(add|sub)(132|213|231)?[ps][sd]\s+(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
# Where a compiled copy takes a point's coefficients, read from its name: one
# table entry for a stretch of rows sharing it, the table point by point, the
# maps with one coefficient set for a stretch, or the maps point by point.
# The first marker found in a name decides, so the longer names come first.
SOURCES = (("SharedCoefficients", "shared tuple"), ("CoefficientsFromTable", "table"),
           ("CoefficientsFromMapsWithSharedSet", "maps, shared set"), ("CoefficientsFromMaps", "maps"))


def width_of(operands):
    for register in ("zmm", "ymm"):
        if register in operands:
            return register
    return "xmm"


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OBJECT
    listing = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", path],
                             check=True, capture_output=True, text=True).stdout
    counts = defaultdict(lambda: defaultdict(int))
    function = None
    for line in listing.splitlines():
        header = FUNCTION.match(line)
        if header:
            function = header.group(1)
            continue
        fused = FUSED.search(line)
        if fused and function is not None:
            mnemonic = line.split("\t")[1].split()[0]
            kind = "scalar" if mnemonic.endswith(("ss", "sd")) else width_of(fused.group(4))
            counts[function][kind] += 1

    rows = []
    for function, by_kind in counts.items():
        kernel = next((k for k in PER_POINT if f"launch_{k}(" in function), None)
        values = [by_kind[k] for k in ("zmm", "ymm", "xmm", "scalar")]
        if kernel is None:
            rows.append((f"unexpected fused instructions in {function[:100]}", None, values, 0))
            continue
        specialised, general = PER_POINT[kernel]
        source = next((name for marker, name in SOURCES if marker in function), "")
        if all(v % specialised == 0 for v in values):
            rows.append((kernel, "half-width 8", values, specialised, source))
        elif all(v % general == 0 for v in values):
            rows.append((kernel, "any half-width", values, general, source))
        else:
            rows.append((kernel, "UNEXPECTED", values, 0, source))

    # Each kernel compiles to one function per variant and source of the
    # coefficients; a second function that passes as the same is a miscount
    # in disguise.
    seen = defaultdict(int)
    for kernel, variant, _, _, source in rows:
        seen[(kernel, variant, source)] += 1
    problems = 0
    print(f"{'kernel':7} {'variant':16} {'coefficients':16} {'zmm':>4} {'ymm':>4} {'xmm':>4} {'scalar':>6}  per copy")
    for kernel, variant, values, per_copy, source in rows:
        if variant is None:
            print(kernel)
            problems += 1
            continue
        if variant == "UNEXPECTED" or seen[(kernel, variant, source)] > 1:
            variant = variant if variant == "UNEXPECTED" else "AMBIGUOUS"
            problems += 1
        print(f"{kernel:7} {variant:16} {source:16} {values[0]:4} {values[1]:4} {values[2]:4} {values[3]:6}  "
              f"{per_copy}")
    for kernel in PER_POINT:
        for variant in ("half-width 8", "any half-width"):
            for _, source in SOURCES:
                if counts and seen[(kernel, variant, source)] == 0:
                    print(f"{kernel}: no function with the {variant} count taking coefficients from {source}")
                    problems += 1
    if not counts:
        print("no fused multiply-add instructions: the target has no FMA, std::fma is a library call")
    print("fused instructions match the scheme" if problems == 0 else f"{problems} mismatches")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
