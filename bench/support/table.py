#!/usr/bin/env python3
"""Turns the JSON output of the bench_* binaries (one file each, in the directory given) into one
Markdown table: case, figure, what it is measured against, the ratio, the goal and whether it holds.

A case measured against a copy or baseline run in the same process gives the ratio of the two
times (lower is better); a case measured against a limit gives figure / limit (higher is better).
With repetitions, each case's median is used."""

import json
import os
import sys

FRAMINGS = {0: "RMUX", 1: "NTB16", 2: "TLP", 3: "raw IP"}  # machine_throughput's framing argument


def load(directory):
    """run name -> the run's record (median when repeated), per benchmark binary."""
    runs = {}
    for file in sorted(os.listdir(directory)):
        if not file.endswith(".json"):
            continue
        try:
            with open(os.path.join(directory, file)) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        binary = file[: -len(".json")]
        table = runs.setdefault(binary, {})
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                table[b["run_name"]] = {"error": b.get("error_message", "error")}
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            table[b["run_name"]] = b
    return runs


def ns(run):
    """A run's real time in nanoseconds."""
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
    return run["real_time"] * scale


def rate(value, unit):
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= factor:
            return f"{value / factor:.2f} {prefix}{unit}"
    return f"{value:.1f} {unit}"


def duration(nanoseconds):
    if nanoseconds >= 1e6:
        return f"{nanoseconds / 1e6:.2f} ms"
    if nanoseconds >= 1e3:
        return f"{nanoseconds / 1e3:.2f} us"
    return f"{nanoseconds:.1f} ns"


rows = []


def row(case, figure, against="—", ratio=None, goal="", met=None):
    rows.append((case, figure, against, "—" if ratio is None else f"{ratio:.2f}", goal,
                 "" if met is None else ("yes" if met else "**no**")))


def error_row(case, run):
    row(case, "error: " + run["error"])


def uplink_framing(runs):
    for name, run in runs.items():
        parts = name.split("/")  # UplinkFraming/<framing>/<bytes>
        if len(parts) != 3:
            continue
        case = f"uplink framing {parts[1]} {parts[2]} B"
        if "error" in run:
            error_row(case, run)
            continue
        size = int(parts[2])
        ratio = run["ratio"]
        goal, met = "", None
        if size == 1500:
            goal, met = "≤ 2 x copy", ratio <= 2
        elif size == 64:
            goal, met = "≥ 10 M packets/s", run["frame_pps"] >= 10e6
        row(case, rate(run["frame_pps"], "packets/s"), "copy " + rate(run["copy_pps"], "packets/s"), ratio, goal, met)


def downlink_deframe(runs):
    for name, run in runs.items():
        parts = name.split("/")  # <framing>/<bytes>
        if len(parts) != 2:
            continue
        case = f"downlink deframing {parts[0]} {parts[1]} B"
        if "error" in run:
            error_row(case, run)
            continue
        packets = max(run.get("packets", 1), 1)
        deframe, copy = run["deframe_ns"] / packets, run["copy_ns"] / packets
        goal, met = ("≤ 2 x copy", run["ratio"] <= 2) if parts[1] == "1500" else ("", None)
        row(case, duration(deframe) + "/packet", "copy " + duration(copy) + "/packet", run["ratio"], goal, met)


def against_baseline(runs, case_prefix, pairs):
    """pairs: (run name, label, baseline run name)."""
    for name, label, base in pairs:
        run, baseline = runs.get(name), runs.get(base)
        if run is None:
            continue
        if "error" in run:
            error_row(case_prefix + label, run)
            continue
        if baseline is None or "error" in baseline:
            row(case_prefix + label, duration(ns(run)))
            continue
        row(case_prefix + label, duration(ns(run)), duration(ns(baseline)), ns(run) / ns(baseline))


def kernel_sync(runs):
    against_baseline(runs, "", [
        ("KernelFixture/SpinLockAcquireRelease", "spin lock acquire + release", "SpinLockBaselineMutex"),
        ("KernelFixture/SpinLockAtDpcLevel", "spin lock at DISPATCH_LEVEL", "SpinLockBaselineMutex"),
    ])
    for name, label in (("KernelFixture/EventRoundTripSimulatedTime/real_time", "event round trip, simulated time"),
                        ("RealTimeKernelFixture/EventRoundTripRealTime/real_time", "event round trip, real time"),
                        ("RealTimeKernelFixture/EventRoundTripBesideTimerRearms/real_time",
                         "event round trip, real time, beside a thread pushing a timer back"),
                        ("KernelFixture/TimerRearmPending", "pending timer pushed back")):
        if name in runs:
            against_baseline(runs, "", [(name, label, "")])


def by_size(runs, family):
    """(name, size, run) of each case of a family whose first argument is a size: family/size[/...]."""
    for name, run in runs.items():
        if name.startswith(family + "/"):
            yield name, name[len(family) + 1:].split("/")[0], run


def sized(runs, family, baseline_family, label):
    pairs = [(name, f"{label} {size} B", f"{baseline_family}/{size}") for name, size, _ in by_size(runs, family)]
    against_baseline(runs, "", pairs)


def kernel_pool(runs):
    sized(runs, "KernelFixture/PoolAllocateFree", "PoolBaselineMallocFill", "pool allocate + free")
    against_baseline(runs, "", [("KernelFixture/PoolAllocateFreeWith1000Live",
                                 "pool allocate + free, 1000 blocks live", "PoolBaselineMallocFill/256")])
    for _, size, run in by_size(runs, "KernelFixture/PoolChurn"):
        case = f"pool allocate + free {size} B, the oldest of 1024 live blocks freed"
        if "error" in run:
            error_row(case, run)
            continue
        row(case, duration(run["pool_ns"]) + "/pair", "malloc+fill " + duration(run["malloc_ns"]) + "/pair",
            run["ratio"])
    for _, size, run in by_size(runs, "KernelFixture/PoolCrossThread"):
        case = f"pool allocate on one thread + free on another {size} B"
        if "error" in run:
            error_row(case, run)
            continue
        row(case, duration(run["pair_ns"]) + "/pair" + line_time(run))


def kernel_registry(runs):
    sized(runs, "RegistryFixture/RegistrySetValue", "RegistryBaselineMemcpy", "registry set value")
    sized(runs, "RegistryFixture/RegistryQueryValue", "RegistryBaselineMemcpy", "registry query value")


def kernel_irp(runs):
    for name in runs:
        against_baseline(runs, "", [(name, "IRP through three drivers, " + name.rsplit("/", 1)[1], "")])


def write_path(runs):
    for name, run in runs.items():
        fields = dict(p.split(":", 1) for p in name.split("/") if ":" in p)
        case = f"transport write path {fields.get('bytes', '?')} B, {fields.get('in_flight', '?')} in flight"
        if "error" in run:
            error_row(case, run)
            continue
        figure = rate(run.get("bytes_per_second", 0) * 8, "bit/s") + ", " + \
            rate(run.get("transfers_per_second", 0), "writes/s")
        row(case, figure)


def serial_write(runs):
    for name, run in runs.items():
        fields = dict(p.split(":", 1) for p in name.split("/") if ":" in p)
        in_flight = fields.get("in_flight", "?")
        case = (f"serial write 4 KiB, {in_flight} in flight, aggregation {'on' if fields.get('aggregation') == '1' else 'off'}, "
                f"{'immediate' if fields.get('immediate') == '1' else 'bus-thread'} completion")
        if "error" in run:
            error_row(case, run)
            continue
        bits = run.get("bytes_per_second", 0) * 8
        copy_bits = run.get("copy_bytes_per_second", 0) * 8
        figure = rate(bits, "bit/s") + ", " + rate(run.get("writes_per_second", 0), "writes/s")
        ratio = copy_bits / bits if bits > 0 else None
        if in_flight == "16":
            row(case, figure, "copy " + rate(copy_bits, "bit/s"), ratio, "≥ 1 Gbit/s", bits >= 1e9)
        else:
            row(case, figure, "copy " + rate(copy_bits, "bit/s"), ratio)


def line_time(run):
    """The host's placement of the processors: a figure measured with a far pair (a line taking
    ~230 ns instead of ~50) is the slow mode of the same code."""
    return f", line {run['line_ns']:.0f} ns" if "line_ns" in run else ""


def machine(runs):
    for name, run in runs.items():
        fields = dict(p.split(":", 1) for p in name.split("/") if ":" in p)
        direction = name.split("/", 1)[0]
        if direction == "MachineOidRoundTrip":
            case = "whole machine, OID round trips"
            if "error" in run:
                error_row(case, run)
                continue
            per_second = run["items_per_second"]
            row(case, rate(per_second, "/s") + line_time(run), "goal 20 k/s", per_second / 20e3, "≥ 20 k/s", per_second >= 20e3)
            continue
        framing = FRAMINGS.get(int(fields.get("framing", -1)), fields.get("framing", "?"))
        size = int(fields.get("bytes", 0))
        way = "uplink" if direction == "MachineUplink" else "downlink"
        case = f"whole machine {way} {framing} {size} B"
        if "error" in run:
            error_row(case, run)
            continue
        gbits, pps = run.get("Gbit/s", 0), run.get("items_per_second", 0)
        figure = f"{gbits:.2f} Gbit/s, {rate(pps, 'packets/s')}"
        if "cpu_us/pkt" in run:
            figure += f", {run['cpu_us/pkt']:.1f} us CPU/packet"
        figure += line_time(run)
        if size == 64:
            row(case, figure, "goal 1 M packets/s", pps / 1e6, "≥ 1 M packets/s", pps >= 1e6)
        else:
            limit = 3.0 if (framing == "raw IP" and way == "downlink") else 10.0
            if framing == "raw IP" and way == "uplink":
                row(case, figure)
            else:
                row(case, figure, f"goal {limit:g} Gbit/s", gbits / limit, f"≥ {limit:g} Gbit/s", gbits >= limit)


def serial_read(runs):
    for name, run in runs.items():
        fields = dict(p.split(":", 1) for p in name.split("/") if ":" in p)
        case = f"serial read, modem to 4 KiB reads, {int(fields.get('burst', 0)) >> 10} KiB bursts"
        if "error" in run:
            error_row(case, run)
            continue
        bps, copy = run.get("bytes_per_second", 0), run.get("copy_bytes_per_second", 0)
        gbits = bps * 8 / 1e9
        row(case, rate(bps * 8, "bit/s"), "copy " + rate(copy * 8, "bit/s"), copy / bps if bps else None,
            "≥ 1 Gbit/s", gbits >= 1)


SECTIONS = [
    ("bench_uplink_framing", uplink_framing),
    ("bench_downlink_deframe", downlink_deframe),
    ("bench_machine_throughput", machine),
    ("bench_write_path", write_path),
    ("bench_serial_read", serial_read),
    ("bench_serial_write", serial_write),
    ("bench_kernel_sync", kernel_sync),
    ("bench_kernel_irp", kernel_irp),
    ("bench_kernel_pool", kernel_pool),
    ("bench_kernel_registry", kernel_registry),
]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: table.py DIRECTORY-OF-JSON-FILES")
    runs = load(sys.argv[1])
    for binary, section in SECTIONS:
        if binary in runs:
            section(runs[binary])
    print("| case | figure | measured against | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    try:
        load_avg = os.getloadavg()
        print(f"\nHost load average at the end of the run: {load_avg[0]:.1f} on {os.cpu_count()} CPUs.")
    except OSError:
        pass


if __name__ == "__main__":
    main()
