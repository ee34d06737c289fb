#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Reads the benchmark and callgrind output of scripts/bench.sh, prints the
ratios and writes the Markdown table and the PNG chart; the kernel path in
the ARM VM (vm-armmp.txt, from ZUL_BENCH_VM=1) gets a section of its own
when its output is there.

Usage: bench_report.py RESULTS_DIR OUT.md OUT.png
OUT.md opens with the summary of this run (the ratios that matter most, per
backend), then every operation.
"""
import datetime
import glob
import json
import os
import platform
import re
import sys

# Every backend scripts/bench.sh measured, in this order: "BoringSSL-API28"
# is the libcrypto of API 28 devices, measured when it was staged.
KNOWN_BACKENDS = ["OpenSSL", "BoringSSL", "BoringSSL-API28"]
BACKENDS = KNOWN_BACKENDS


def load_times(path):
    """{(op, variant): median real time in us}, {(op, variant): allocs},
    {(name, threads): items/s}, context."""
    data = json.load(open(path))
    times, allocs, threads = {}, {}, {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        if name.startswith("threads_"):
            m = re.match(r"(threads_[^/]+/[^/]+)/real_time/threads:(\d+)", name)
            threads[(m.group(1), int(m.group(2)))] = b["items_per_second"]
            continue
        op, variant = name.rsplit("/", 1)
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        times[(op, variant)] = b["real_time"] * scale
        allocs[(op, variant)] = b.get("allocs", 0)
    return times, allocs, threads, data["context"]


def load_instructions(d):
    """{(op, variant): instructions per call} from callgrind's dumps."""
    out = {}
    for f in glob.glob(os.path.join(d, "callgrind.out*")):
        desc, total = None, None
        for line in open(f, errors="replace"):
            if line.startswith("desc: Trigger: Client Request: "):
                desc = line[len("desc: Trigger: Client Request: "):].strip()
            elif line.startswith("summary:"):
                total = int(line.split()[1])
        if desc and total is not None and desc.count("/") == 2:
            op, variant, calls = desc.split("/")
            out[(op, variant)] = total / int(calls)
    return out


VM_OPS = ["encrypt_dek", "decrypt_edek", "zul_drv_get_kek", "is_kek_available"]


def load_vm(path):
    """The table of bench/kernel_path_bench.cc as scripts/vm-test.sh printed
    it: (heading, {op: (lib ns, bare ns, lib/bare, allocs)}, {threads: (lib
    x1, bare x1)}, date), or None when the file is absent or holds no table
    of a passed run."""
    if not os.path.exists(path):
        return None
    heading, ops, threads, passed = None, {}, {}, False
    for line in open(path, errors="replace"):
        f = line.split()
        if line.startswith("kernel path on "):
            heading = line.strip().split(": ", 1)[1]
        elif len(f) == 5 and f[0] in VM_OPS:
            ops[f[0]] = tuple(float(v) for v in f[1:])
        elif len(f) == 5 and f[0].isdigit():
            threads[int(f[0])] = (float(f[2]), float(f[4]))
        elif re.match(r"vm-test \S+: \d+ passed, 0 failed$", line.strip()):
            passed = True
    if not (heading and passed and len(ops) == len(VM_OPS) and threads):
        print("%s: no complete table of a passed run; no VM section" % path)
        return None
    date = datetime.date.fromtimestamp(os.path.getmtime(path)).isoformat()
    return heading, ops, threads, date


def vm_section(vm):
    heading, ops, threads, date = vm
    lines = ["\n## Kernel driver in the ARM VM\n"]
    lines.append(
        "`ZUL_BENCH_VM=1 scripts/bench.sh` (`scripts/vm-test.sh armmp "
        "--bench`) on %s: the dek_req kernel module on Debian's armmp kernel "
        "under qemu-system-arm (cortex-a15, software emulation); the guest: "
        "%s, the cases interleaved. Each of the library's driver requests "
        "against the same ioctl made bare on the same descriptor; "
        "**lib/bare** is time bare / time lib (as lib/raw above), the library's throughput "
        "relative to the bare request's. Under software emulation the times "
        "are many times those of hardware, and the ratios are this emulated "
        "machine's. Allocations: heap allocations per call of the library's "
        "request.\n" % (date, heading))
    lines.append("| request | lib µs | bare µs | lib/bare | allocs lib |")
    lines.append("|---|---:|---:|---:|---:|")
    for op in VM_OPS:
        lib, bare, ratio, allocs = ops[op]
        lines.append("| %s | %.1f | %.1f | %.3f | %g |" % (
            op, lib / 1000, bare / 1000, ratio, allocs))
    counts = sorted(threads)
    lines.append("\nencrypt_dek from several threads on one shared context, "
                 "and the bare request from as many threads on its descriptor "
                 "(throughput relative to one thread; ideal = threads up to "
                 "2):\n")
    lines.append("| | " + " | ".join("%d" % k for k in counts) + " |")
    lines.append("|---|" + "---:|" * len(counts))
    for i, name in enumerate(["encrypt_dek (lib)", "DEK_ENCRYPT_DEK (bare)"]):
        lines.append("| %s | " % name + " | ".join(
            "%.2f" % threads[k][i] for k in counts) + " |")
    return lines


SUMMARY_OPS = [
    ("ecdh_encryptDEK", ["ecdh_encryptDEK"]),
    ("ecdh_decryptEDEK", ["ecdh_decryptEDEK"]),
    ("ecdh_deriveSS (fresh / given)",
     ["ecdh_deriveSS_fresh", "ecdh_deriveSS_given"]),
    ("ecdh_GenKeyPair", ["ecdh_GenKeyPair"]),
    ("dh_encryptDEK / dh_decryptEDEK", ["dh_encryptDEK", "dh_decryptEDEK"]),
    ("rsa_encryptByPub / rsa_decryptByPair",
     ["rsa_encryptByPub", "rsa_decryptByPair"]),
    ("aes_encrypt / aes_decrypt", ["aes_encrypt_32B", "aes_decrypt_48B"]),
    ("hmacSHA256 (64 B)", ["hmacSHA256_64B"]),
    ("encrypt_dek / decrypt_edek (vs bare request)",
     ["encrypt_dek", "decrypt_edek"]),
]


def summary_lines(rows, thread_rows, ratio, vm):
    """The summary of this run: the ratios that matter most, per backend."""
    f = lambda v: ("%.2f" % v) if v is not None else "–"
    out = ["## Summary", "",
           "| operation (throughput ratio) | " + " | ".join(
               "%s lib/raw | %s lib/per-call" % (be, be) for be in BACKENDS) + " |",
           "|---|" + "---:|---:|" * len(BACKENDS)]
    for label, ops in SUMMARY_OPS:
        cells = []
        for be in BACKENDS:
            t = rows[be][0]
            for v in ("raw", "percall"):
                cells.append(" / ".join(f(ratio(t, op, v)) for op in ops))
        out.append("| %s | %s |" % (label, " | ".join(cells)))
    out.append("")
    out.append("ECDH wrapping on one shared context, throughput at 1, 2, 4, 8 "
               "threads relative to one: " + "; ".join(
                   "%s %s" % (be, ", ".join(
                       "%.2f" % (th[(n, k)] / th[(n, 1)])
                       for (n, k) in sorted(th) if n == "threads_ecdh_encryptDEK/lib"))
                   for be, th in thread_rows.items()) + ".")
    if vm:
        _heading, ops, _threads, date = vm
        out.append("")
        allocs = [ops[op][3] for op in VM_OPS]
        out.append(
            "Kernel driver in the ARM VM (%s), lib/bare: " % date + ", ".join(
                "%s %.2f" % (op, ops[op][2]) for op in VM_OPS) + "; " +
            ("no heap allocation" if not any(allocs) else
             "heap allocations per call " + ", ".join("%g" % a for a in allocs))
            + ".")
    out.append("")
    return out


def main():
    global BACKENDS
    res, md_path, png_path = sys.argv[1:4]
    BACKENDS = [be for be in KNOWN_BACKENDS
                if os.path.exists(os.path.join(res, be + ".json"))]
    rows = {}
    thread_rows = {}
    ctx = None
    for be in BACKENDS:
        t, a, th, ctx_be = load_times(os.path.join(res, be + ".json"))
        ctx = ctx or ctx_be
        ir = load_instructions(os.path.join(res, "cg-" + be))
        rows[be] = (t, a, ir)
        thread_rows[be] = th
    ops = sorted({op for (op, _v) in rows["OpenSSL"][0]})

    def ratio(t, op, other):
        if (op, other) not in t or (op, "lib") not in t:
            return None
        return t[(op, other)] / t[(op, "lib")]  # speed of lib relative

    lines = []
    date = datetime.date.today().isoformat()
    cpu = ""
    try:
        for l in open("/proc/cpuinfo"):
            if l.startswith("model name"):
                cpu = l.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    lines.append("# Performance\n")
    lines.append(
        "Written by `scripts/bench.sh` on %s: %s, %d CPUs (%s), %s; "
        "a shared machine, so the timings are noisy; the instruction counts "
        "are not.\n" % (date, platform.node() and "host " + platform.node() or "",
                        ctx.get("num_cpus", 0), cpu, platform.platform()))
    lines.append(
        "Ratios are throughputs relative to the library's (time of the other "
        "variant / time of the library): **lib/raw** against the same "
        "libcrypto primitives with every object kept across calls, "
        "**lib/per-call** against the same primitives with every object made "
        "within the call (the ceiling for a library that keeps no state), "
        "**lib/format** against what the stored records or the signatures rule "
        "out. For the kernel path raw and per-call are the same request issued "
        "bare on the emulated driver. Ir: callgrind instructions per call "
        "(library / per-call) and their ratio, the noise-free figure. "
        "Allocations: heap allocations per call (library / per-call); on the "
        "kernel path they are the emulated driver's own, the same bare.\n")
    lines += summary_lines(rows, thread_rows, ratio, load_vm(os.path.join(res, "vm-armmp.txt")))
    for be in BACKENDS:
        t, a, ir = rows[be]
        lines.append("\n## %s\n" % be)
        lines.append("| operation | lib µs | lib/raw | lib/per-call | lib/format "
                     "| Ir lib | Ir per-call | Ir ratio | allocs lib "
                     "| allocs per-call |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for op in ops:
            f = lambda v: ("%.2f" % v) if v is not None else "–"
            lib_ir = ir.get((op, "lib"))
            pc_ir = ir.get((op, "percall"))
            lines.append("| %s | %.3f | %s | %s | %s | %s | %s | %s | %g | %g |" % (
                op, t.get((op, "lib"), 0), f(ratio(t, op, "raw")),
                f(ratio(t, op, "percall")), f(ratio(t, op, "format")),
                "%d" % lib_ir if lib_ir else "–", "%d" % pc_ir if pc_ir else "–",
                f(pc_ir / lib_ir if lib_ir and pc_ir else None),
                a.get((op, "lib"), 0), a.get((op, "percall"), 0)))
        th = thread_rows[be]
        lines.append("\nThreads on one shared context (throughput relative "
                     "to one thread; ideal = min(threads, cores)):\n")
        names = sorted({n for (n, _k) in th})
        counts = sorted({k for (_n, k) in th})
        lines.append("| | " + " | ".join("%d" % k for k in counts) + " |")
        lines.append("|---|" + "---:|" * len(counts))
        for n in names:
            base = th.get((n, 1))
            lines.append("| %s | " % n + " | ".join(
                "%.2f" % (th[(n, k)] / base) if (n, k) in th and base else "–"
                for k in counts) + " |")
    vm = load_vm(os.path.join(res, "vm-armmp.txt"))
    if vm:
        lines += vm_section(vm)
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(md_path) or ".", exist_ok=True)
    open(md_path, "w").write(text)
    print(text)
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing (apt-get install python3-matplotlib): no chart")
        return
    fig, axes = plt.subplots(1, len(BACKENDS), figsize=(7 * len(BACKENDS), 8),
                             sharey=True)
    for ax, be in zip(axes, BACKENDS):
        t = rows[be][0]
        ys = range(len(ops))
        raw = [ratio(t, op, "raw") or 0 for op in ops]
        pc = [ratio(t, op, "percall") or 0 for op in ops]
        ax.barh([y - 0.2 for y in ys], raw, height=0.4, label="lib/raw")
        ax.barh([y + 0.2 for y in ys], pc, height=0.4, label="lib/per-call")
        ax.axvline(0.95, color="k", linestyle=":", linewidth=1)
        ax.axvline(1.0, color="k", linewidth=0.5)
        ax.set_yticks(list(ys))
        ax.set_yticklabels(ops, fontsize=8)
        ax.set_xlim(0, 1.6)
        ax.set_title("%s (%s)" % (be, date))
        ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(png_path, dpi=90)
    print("chart:", png_path)


if __name__ == "__main__":
    main()
