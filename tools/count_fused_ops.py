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

Where the columns of a field compete for cache sets, the half-width-8 copies
take the axial sum Sx accumulated beforehand, in passes of 4 orders (one
fused step each, in functions of their own, axial_sums_pass): a point's
remaining arithmetic then holds 8 fused steps fewer, 17 in fd_u and 16 in
fd_p. A function may hold copies of both kinds.

    accumulate_field: 1 (the sum of squares of the field records).

A count that no combination of these figures makes means the compiler fused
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
# Fused instructions per compiled copy of a point's arithmetic, by variant.
PER_POINT = {
    "fd_u": {"half-width 8": (25, 17), "any half-width": (11,), "axial sums pass": (4,)},
    "fd_p": {"half-width 8": (24, 16), "any half-width": (10,), "axial sums pass": (4,)},
}
WITHOUT_STENCIL = {"accumulate_field": 1}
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


def variant_of(function):
    if "axial_sums_pass" in function:
        return "axial sums pass"
    if "integral_constant<int, 8>" in function:
        return "half-width 8"
    return "any half-width"


def made_of(count, per_copy):
    """Whether count is a sum of the per-copy figures (each used any number of times)."""
    reachable = {0}
    for total in range(1, count + 1):
        if any(total - figure in reachable for figure in per_copy):
            reachable.add(total)
    return count in reachable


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
        plain = next((k for k in WITHOUT_STENCIL if f"launch_{k}(" in function), None)
        if plain is not None:
            per_copy = (WITHOUT_STENCIL[plain],)
            rows.append((plain, "every copy" if all(made_of(v, per_copy) for v in values) else "UNEXPECTED", values,
                         per_copy, ""))
            continue
        if kernel is None:
            rows.append((f"unexpected fused instructions in {function[:100]}", None, values, (), ""))
            continue
        variant = variant_of(function)
        per_copy = PER_POINT[kernel][variant]
        source = next((name for marker, name in SOURCES if marker in function), "")
        if not all(made_of(v, per_copy) for v in values):
            variant = "UNEXPECTED " + variant
        rows.append((kernel, variant, values, per_copy, source))

    # Each field kernel compiles to one function per variant and source of the
    # coefficients.
    seen = defaultdict(int)
    for kernel, variant, _, _, source in rows:
        seen[(kernel, variant, source)] += 1
    problems = 0
    print(f"{'kernel':16} {'variant':16} {'coefficients':16} {'zmm':>4} {'ymm':>4} {'xmm':>4} {'scalar':>6}  per copy")
    for kernel, variant, values, per_copy, source in rows:
        if variant is None:
            print(kernel)
            problems += 1
            continue
        problems += variant.startswith("UNEXPECTED")
        print(f"{kernel:16} {variant:16} {source:16} {values[0]:4} {values[1]:4} {values[2]:4} {values[3]:6}  "
              f"{' or '.join(str(figure) for figure in per_copy)}")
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
