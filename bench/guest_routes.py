#!/usr/bin/python3
"""Measures whole runs through the guests' drivers and writes section 4 of RESULTS.md.

    /usr/bin/python3 bench/guest_routes.py --build build/default [--rounds N] [--boots N]
        [--jobs N] [--guests amd64,arm64,armhf] [--routes cp2102,ft232r,...] [--repeat N]
        [--parts turns,probe,rows]
    /usr/bin/python3 bench/guest_routes.py --from-json bench/guest-routes.json [--check]

1. zuvo-test beside the bare loop (bench/bare_zuvo_test.cpp), taking turns in
   one guest (zuvo_guest_bench, bench/guest_bench.cpp), per line-paced route
   and guest: each run's seconds in the guest, and every exchange as the far
   end's zuvo-sim --trace stamps it.
   The probe: the bare loop built to wait with ppoll(2) as zuvo-test does,
   beside the plain bare loop in the same way, for where zuvo-test's time goes.
2. the vm tier's line-paced rows (the FT232R's latency timer against the
   CP2102), each run N times (--repeat).
--parts names what to measure; the figures of the others stay in the JSON as
the run that measured them left them, with their own command, commit and date.

Writes section 4 of bench/RESULTS.md (in place of the one there; the rest
stays), bench/guest-routes.json with every figure the section and its
pictures use, bench/guest-routes.svg and bench/guest-exchanges.svg. With
--from-json it runs nothing and writes the same section and pictures from the
JSON alone, and with --from-json --check fails unless what bench/ holds is
what the JSON gives. scripts/run-bench --guests runs it.
"""
import argparse
import concurrent.futures
import datetime
import filecmp
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import charts  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
SECTION = "## 4. "
TARGET_RATIO = 1.05

# 7 identification bytes and 256 x 2 query bytes of 11 bits at 38400 baud.
WIRE_FLOOR = (7 + 2 * 256) * 11 / 38400
# One exchange on the wire: a request and its reply.
EXCHANGE_FLOOR_US = 2 * 11 / 38400 * 1e6

GUESTS = [("cases", "amd64", "x86"), ("arm64", "arm64", "arm64"), ("armhf", "armhf", "armhf")]
TURN_ROUTES = [
    ("cp2102", "CP2102, cp210x"),
    ("ft232r", "FT232R, ftdi_sio, its timer at the default 16 ms"),
    ("ch340", "CH340, ch341"),
    ("pl2303", "PL2303TA, pl2303"),
    ("acm", "CDC ACM gadget, cdc_acm"),
]
PICTURES = ["guest-routes.svg", "guest-exchanges.svg"]
PROGRAMS = [("zuvo-test", "/bin/zuvo-test"), ("bare", "/bin/bare-zuvo-test"),
            ("probe", "/bin/bare-zuvo-test-ppoll")]

ROW_PREFIX = "real_drivers.run_and_line_settings/whole_run_at_the_lines_pace_through_"
ROWS = [
    ("an_ft232r", "FT232R, ftdi_sio, its timer left at the default 16 ms"),
    ("an_ft232r_with_its_timer_at_7_ms", "FT232R, a user's 7 ms timer set through sysfs"),
    ("a_cp2102", "CP2102, cp210x"),
]
# Both in one guest, one after the other: the FT232R, then the CP2102.
SAME_GUEST = "an_ft232r_within_1_5_x_a_cp2102s"

RAN = re.compile(r"^\d+: whole_run_at_the_lines_pace_through_(\S+) \((\w+)\): QEMU ran [\d.]+ s; "
                 r"zuvo-test ran ([\d.]+) s")
AGAIN = re.compile(r"^\d+: whole_run_at_the_lines_pace_through_(\S+) \((\w+)\): its second run "
                   r"ran ([\d.]+) s")


def say(text):
    print("guest_routes: " + text, file=sys.stderr, flush=True)


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def commit():
    return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                          stdout=subprocess.PIPE, text=True).stdout.strip() or "?"


# ------------------------------------------------------------ 1. the turns

def run_turns(build, archs, routes, rounds, boots, jobs, command, probe=False):
    """Every guest and route's boots; the warm-up round is the first of each boot.

    With probe the bare loop that waits with ppoll takes zuvo-test's turns.
    """
    program = os.path.join(build, "bench", "zuvo_guest_bench")
    scratch = os.path.join(build, "bench", "guest-runs")
    os.makedirs(scratch, exist_ok=True)

    def one(arch, route):
        out = os.path.join(scratch, "%s-%s%s.json" % (arch, route, "-probe" if probe else ""))
        argv = [program, arch, route, str(rounds + 1), str(boots), out] + (
            ["probe"] if probe else [])
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        if done.returncode != 0:
            raise SystemExit("guest_routes: %s %s failed; no figures written\n%s"
                             % (arch, route, done.stdout[-4000:]))
        say("%s %s: %d boots done" % (arch, route, boots))
        with open(out) as f:
            return arch, route, json.load(f)

    say("%s and the bare loop in %d boots of %d rounds (and one to warm up) per route"
        % ("the probe" if probe else "zuvo-test", boots, rounds))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        ran = list(pool.map(lambda pair: one(*pair), [(a, r) for a in archs for r in routes]))
    guests = {}
    for arch, route, figures in ran:
        kept_boots = []
        exchanges = {}
        for boot in figures["boots"]:
            turns = []
            for k, t in enumerate(boot["turns"]):
                key = next(key for key, path in PROGRAMS if path == t["program"])
                turns.append([key, t["wall"], t["user"], t["system"], t["span"]])
                if k >= 2:
                    exchanges.setdefault(key, []).extend(t["exchanges"])
            kept_boots.append(turns)
        guests.setdefault(arch, {})[route] = {
            "boots": kept_boots,
            "exchanges": {key: spread(values) for key, values in exchanges.items()}}
    return {"guests": guests, "turn_fields": TURN_FIELDS, "rounds": rounds, "boots": boots,
            "command": command,
            "when": now(), "commit": commit()}


# Each turn as the JSON keeps it; a boot's first two turns are its warm-up round.
TURN_FIELDS = ["program", "wall", "user", "system", "span"]


def measured(boot, key, what):
    at = TURN_FIELDS.index(what)
    return [t[at] for t in boot[2:] if t[0] == key]


def spread(values):
    """One program's exchanges on one route, in whole microseconds."""
    quartiles = statistics.quantiles(values, n=4)
    percentiles = statistics.quantiles(values, n=100)
    return {"count": len(values), "median": statistics.median(values), "q1": quartiles[0],
            "q3": quartiles[2], "p1": percentiles[0], "p99": percentiles[98],
            "max": max(values)}


def boot_ratio(boot, what, first):
    return (statistics.median(measured(boot, first, what))
            / statistics.median(measured(boot, "bare", what)))


def route_figures(route, first="zuvo-test"):
    """What the tables and the pictures show of one route in one guest."""
    boots = route["boots"]
    figures = {"boots": len(boots)}
    for key in (first, "bare"):
        walls = [w for boot in boots for w in measured(boot, key, "wall")]
        cpu = [u + s for boot in boots for u, s in zip(measured(boot, key, "user"),
                                                         measured(boot, key, "system"))]
        figures[key] = dict(route["exchanges"][key], runs=len(walls), walls=walls,
                            wall=statistics.median(walls), cpu=statistics.median(cpu))
        # The cold run: each boot's first, zuvo-test's in even boots, the bare loop's in odd.
        cold = [boot[0][1] for boot in boots if boot[0][0] == key]
        figures[key]["cold"] = statistics.median(cold) if cold else None
    ratios = [boot_ratio(boot, "wall", first) for boot in boots]
    spans = [boot_ratio(boot, "span", first) for boot in boots]
    figures["ratios"] = ratios
    figures["ratio"] = statistics.median(ratios)
    figures["span_ratio"] = statistics.median(spans)
    return figures


def turns_section(turns, probe=None):
    out = [SECTION + "Through the guests' drivers: the program beside a bare loop", ""]
    out.append(
        "Written by `bench/guest_routes.py` (`%s`) on %s, commit %s. Each guest is a QEMU "
        "guest (TCG) with the kernel's own driver; the chip is played on a FunctionFS "
        "gadget on dummy_hcd (the CDC ACM route: the g_serial gadget), every byte each way "
        "between the chip and its 16550 held to the working line's pace (one per 286 us, as "
        "on a real cable), and one zuvo-sim on the host's end of the 16550 plays the device "
        "for every run of the boot. In each boot the unmodified static zuvo-test and a static "
        "build of the bare loop of part 2 (`bench/bare_zuvo_test.cpp`: the link's own set-up "
        "and restore without its hold on the port, each exchange one write(2) and one "
        "read(2), one write(2) per line) take turns through the same port: %d rounds of one "
        "run each, the first program of a round taking turns, after a round to warm up that is "
        "left out (a boot's first run pays "
        "for what the boot has not warmed up yet; zuvo-test has it in even boots, the bare "
        "loop in odd ones). %d boots per route and guest. Each run is timed in the guest on its "
        "monotonic clock (`bench-turns`, from fork to wait4); its output is checked exactly "
        "against the replies of that turn. The ratio is taken within each boot (the two "
        "programs' medians there), so that the load of the machine running the guests "
        "cancels out. The wire floor is %.1f ms (7 + 512 characters of 11 bits at 38400 "
        "baud)." % (turns["command"], turns["when"], turns["commit"], turns["rounds"],
                    turns["boots"], WIRE_FLOOR * 1e3))
    out.append("")
    out.append("![A whole run's seconds per route and guest, zuvo-test beside the bare loop, "
               "against the wire floor](guest-routes.svg)")
    out.append("")
    out.append("| guest | route | runs | zuvo-test: median s | bare loop: median s | "
               "ratio per boot: median | min – max | far end's span: ratio | "
               "zuvo-test to the wire floor | target |")
    out.append("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    over = []
    table = {}
    for _, arch, name in GUESTS:
        for route, label in TURN_ROUTES:
            figures_in = turns["guests"].get(arch, {}).get(route)
            if not figures_in:
                continue
            f = route_figures(figures_in)
            table[(arch, route)] = f
            met = f["ratio"] <= TARGET_RATIO
            if not met:
                over.append((name, label, f))
            out.append("| %s | %s | %d + %d | %.3f | %.3f | %.3f x | %.3f – %.3f | %.3f x | "
                       "%.1f x | %s |" % (
                           name, label, f["zuvo-test"]["runs"], f["bare"]["runs"],
                           f["zuvo-test"]["wall"], f["bare"]["wall"], f["ratio"],
                           min(f["ratios"]), max(f["ratios"]), f["span_ratio"],
                           f["zuvo-test"]["wall"] / WIRE_FLOOR, "met" if met else "over"))
    out.append("")
    out.append("\"far end's span\" is the same ratio of the run as the device sees it, from "
               "its identification request to its last query request, as the simulator's "
               "trace stamps them: the process's start and end and the port's set-up before "
               "the first request are left out of it.")
    out.append("")
    if table:
        out += summary_lines(table, over, probe)
        out += exchange_lines(table)
        out += cost_lines(table)
    if over:
        out.append("Over the target of %.2f x, with what the probe below found on the same "
                   "route:" % TARGET_RATIO)
        out.append("")
        for name, label, f in over:
            arch = next(a for _, a, n in GUESTS if n == name)
            route = next(r for r, lab in TURN_ROUTES if lab == label)
            probed = (probe or {}).get("guests", {}).get(arch, {}).get(route)
            out.append("- %s, %s: %.3f x. %s" % (
                name, label, f["ratio"],
                explain_over(f, route_figures(probed, first="probe") if probed else None)))
        out.append("")
    return out, table


def summary_lines(table, over, probe):
    """What the table says, in words: the route's cost and the program's share of it."""
    out = []
    for _, arch, name in GUESTS:
        rows = [table[(a, r)] for (a, r) in table if a == arch]
        if not rows:
            continue
        ratios = [f["ratio"] for f in rows]
        walls = [f["zuvo-test"]["wall"] for f in rows]
        extra = [f["zuvo-test"]["wall"] - f["bare"]["wall"] for f in rows]
        out.append("- %s: a whole run takes %.2f – %.2f s (%.1f – %.1f x the wire floor); "
                   "zuvo-test's run is %.3f – %.3f x the bare loop's, %+.0f to %+.0f ms of it "
                   "the program's own." % (
                       name, min(walls), max(walls), min(walls) / WIRE_FLOOR,
                       max(walls) / WIRE_FLOOR, min(ratios), max(ratios), min(extra) * 1e3,
                       max(extra) * 1e3))
    out.append("")
    out.append(
        "Nearly all of a run through these routes is the route's: the line's %.1f ms and, "
        "above all, the emulated machine's way from the 16550 through the chip and the driver "
        "to the program and back, %.0f – %.0f us an exchange where the wire takes %.0f. %d of "
        "the %d routes and guests are over the target of %.2f x%s." % (
            WIRE_FLOOR * 1e3, min(f["bare"]["median"] for f in table.values()),
            max(f["bare"]["median"] for f in table.values()), EXCHANGE_FLOOR_US, len(over),
            len(table), TARGET_RATIO,
            "" if not over else " (listed below, with where the time goes)"))
    out.append("")
    return out


def exchange_lines(table):
    out = ["One exchange as the far end sees it: the time from one query request to the next "
           "as the host's zuvo-sim stamps them, every exchange of the measured runs (255 a "
           "run). It holds the reply's way back through the 16550, the chip and the driver, "
           "the program's read, its printed line and its next request's way out, and each way "
           "one character's time on the line (%.0f us both together). Microseconds." %
           EXCHANGE_FLOOR_US, "",
           "![One exchange's distribution per route and guest, zuvo-test beside the bare "
           "loop](guest-exchanges.svg)", "",
           "| guest | route | program | exchanges | median | middle half | 1st – 99th "
           "percentile | max | zuvo-test's median less the bare loop's |",
           "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
    for _, arch, name in GUESTS:
        for route, label in TURN_ROUTES:
            f = table.get((arch, route))
            if not f:
                continue
            z, b = f["zuvo-test"], f["bare"]
            for key, program, e in (("zuvo-test", "zuvo-test", z), ("bare", "bare loop", b)):
                difference = ("%+.0f us" % (z["median"] - b["median"])
                              if key == "zuvo-test" else "")
                out.append("| %s | %s | %s | %d | %.0f | %.0f – %.0f | %.0f – %.0f | %d | %s |"
                           % (name, label, program, e["count"], e["median"], e["q1"],
                              e["q3"], e["p1"], e["p99"], e["max"], difference))
    out.append("")
    return out


def cost_lines(table):
    out = ["CPU time in the guest (user + system of the run, from wait4; the guest's kernel "
           "counts it by its timer's ticks, so single runs scatter by a tick or more) and the "
           "boot's cold first run. Milliseconds.", "",
           "| guest | route | zuvo-test: CPU median | bare loop: CPU median | zuvo-test: "
           "first run of a boot | bare loop: first run of a boot |",
           "| --- | --- | --- | --- | --- | --- |"]

    def ms(value):
        return "%.0f" % (value * 1e3) if value is not None else "–"
    for _, arch, name in GUESTS:
        for route, label in TURN_ROUTES:
            f = table.get((arch, route))
            if f:
                out.append("| %s | %s | %s | %s | %s | %s |" % (
                    name, label, ms(f["zuvo-test"]["cpu"]), ms(f["bare"]["cpu"]),
                    ms(f["zuvo-test"]["cold"]), ms(f["bare"]["cold"])))
    out.append("")
    return out


def explain_over(f, probed):
    z, b = f["zuvo-test"], f["bare"]
    per_exchange = z["median"] - b["median"]
    run_difference = z["wall"] - b["wall"]
    text = ("The run is %.0f ms longer; its exchanges' median is %+.0f us (%+.0f ms over 255 "
            "exchanges), the far end's span %.3f x, CPU %.0f against %.0f ms."
            % (run_difference * 1e3, per_exchange, per_exchange * 255 / 1e3, f["span_ratio"],
               z["cpu"] * 1e3, b["cpu"] * 1e3))
    if probed:
        text += (" The bare loop with zuvo-test's ppoll: %.3f x, its exchanges' median %+.0f us."
                 % (probed["ratio"], probed["probe"]["median"] - probed["bare"]["median"]))
    return text


def probe_section(probe, table):
    out = ["### Where zuvo-test's time goes: its ppoll before each read", ""]
    out.append(
        "zuvo-test makes one system call per exchange more than the bare loop: it waits for "
        "each reply with ppoll(2) and then reads it (part 3), where the bare loop reads at "
        "once. The probe is the bare loop built to make that same call, with the same 3.0 s "
        "bound, before each read (`bare-zuvo-test-ppoll`, `bench/bare_zuvo_test.cpp` with "
        "`BARE_WAIT_WITH_PPOLL`), taking zuvo-test's turns beside the plain bare loop in "
        "boots of their own: written by `%s` on %s, commit %s, %d rounds after one to warm "
        "up, %d boots per route and guest. Where the probe's ratio comes near zuvo-test's, "
        "the call is where zuvo-test's time goes."
        % (probe["command"], probe["when"], probe["commit"], probe["rounds"], probe["boots"]))
    out.append("")
    out.append("| guest | route | probe / bare loop per boot: median | min – max | probe's "
               "exchange median less the bare loop's | zuvo-test / bare loop (above) | "
               "zuvo-test's exchange median less the bare loop's (above) |")
    out.append("| --- | --- | --- | --- | --- | --- | --- |")
    for _, arch, name in GUESTS:
        for route, label in TURN_ROUTES:
            figures_in = probe["guests"].get(arch, {}).get(route)
            if not figures_in:
                continue
            f = route_figures(figures_in, first="probe")
            z = table.get((arch, route))
            out.append("| %s | %s | %.3f x | %.3f – %.3f | %+.0f us | %s | %s |" % (
                name, label, f["ratio"], min(f["ratios"]), max(f["ratios"]),
                f["probe"]["median"] - f["bare"]["median"],
                "%.3f x" % z["ratio"] if z else "–",
                "%+.0f us" % (z["zuvo-test"]["median"] - z["bare"]["median"]) if z else "–"))
    out.append("")
    out.append(
        "In the x86 guest the call costs nothing that shows, and zuvo-test is within the "
        "target on every route. In the ARM guests, whose processors QEMU emulates by "
        "translating every instruction, the probe's excess over the bare loop is of the size "
        "of zuvo-test's own on most routes: the wait with ppoll(2) before the read is where "
        "zuvo-test's time goes. A one-off check outside these figures (2027-01-04, commit "
        "8d22f21, the CP2102 in both ARM guests, 3 boots of 10 rounds each) gave the bare "
        "loop instead one getppid(2) per exchange, or the two reads of the monotonic clock "
        "that zuvo-test's link makes per exchange: 0.98 – 1.01 x the bare loop (the median of "
        "each set of boots; 0.92 – 1.03 x per boot), where the probe was 1.05 – 1.07 x on the "
        "same route; so it is not one system call more as such, nor the clock, but the wait "
        "on the tty through poll. Why the emulated machine makes that wait dearer than a "
        "read that blocks, these figures do not tell. The FT232R hides most of the cost "
        "behind its 1 ms timer, which sets when each reply reaches the driver whoever waits for "
        "it. What the call buys is the "
        "program's own 3.0 s bound on every read, whatever settings another program puts on "
        "the port (part 3).")
    out.append("")
    return out


# ------------------------------------------------------- 2. the vm tier's rows

def run_rows(build, repeat, jobs):
    pattern = "^(%s)/%s(%s)$" % ("|".join(g[0] for g in GUESTS), re.escape(ROW_PREFIX),
                                  "|".join([r[0] for r in ROWS] + [SAME_GUEST]))
    command = ["ctest", "--test-dir", build, "-R", pattern, "-j", str(jobs),
               "--repeat", "until-fail:%d" % repeat, "-V"]
    say(" ".join(command))
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout[-4000:])
        raise SystemExit("guest_routes: a row failed; no figures written")
    seconds = {}
    for line in done.stdout.splitlines():
        for pattern, which in ((RAN, "first"), (AGAIN, "second")):
            match = pattern.match(line)
            if match:
                route, arch, value = match.groups()
                seconds.setdefault(arch, {}).setdefault(route + ":" + which, []).append(
                    float(value))
    return {"seconds": seconds, "command": " ".join(command).replace(ROOT + "/", ""),
            "repeat": repeat, "when": now(), "commit": commit()}


def rows_section(rows):
    seconds = rows["seconds"]
    out = ["### The FT232R's latency timer, from the vm tier's rows", ""]
    out.append(
        "Measured on %s, commit %s, from the `vm` tier's line-paced rows, each run %d times: "
        "`%s`. The same guests and chips as above, but each row is one run of zuvo-test in "
        "its own boot, timed by the guest's uptime (hundredths of a second); every run's "
        "output is exact and all 257 bytes went on the wire at 38400 8E1, each with the "
        "FT232R's timer at 1 ms."
        % (rows["when"], rows["commit"], rows["repeat"], rows["command"]))
    out.append("")
    out.append("| guest | route | runs | seconds: median | min – max | ratio to the wire floor "
               "(median) |")
    out.append("| --- | --- | --- | --- | --- | --- |")
    for _, arch, name in GUESTS:
        for route, label in ROWS:
            values = seconds.get(arch, {}).get(route + ":first", [])
            if not values:
                continue
            middle = statistics.median(values)
            out.append("| %s | %s | %d | %.2f | %.2f – %.2f | %.1f x |" % (
                name, label, len(values), middle, min(values), max(values),
                middle / WIRE_FLOOR))
    out.append("")
    out.append("In one guest, one run after the other (the row "
               "`whole_run_at_the_lines_pace_through_an_ft232r_within_1_5_x_a_cp2102s`, whose "
               "bound is 1.5 x): the FT232R at its default timer against the CP2102, as a ratio "
               "within each guest, so that the load of the machine running the guests cancels "
               "out.")
    out.append("")
    out.append("| guest | runs | FT232R: median s | CP2102: median s | ratio: median | "
               "min – max |")
    out.append("| --- | --- | --- | --- | --- | --- |")
    for _, arch, name in GUESTS:
        first = seconds.get(arch, {}).get(SAME_GUEST + ":first", [])
        second = seconds.get(arch, {}).get(SAME_GUEST + ":second", [])
        ratios = [a / b for a, b in zip(first, second)]
        if not ratios:
            continue
        out.append("| %s | %d | %.2f | %.2f | %.2f x | %.2f – %.2f |" % (
            name, len(ratios), statistics.median(first), statistics.median(second),
            statistics.median(ratios), min(ratios), max(ratios)))
    out.append("")
    out.append(
        "zuvo-test sets the port's low-latency flag for the run, so ftdi_sio puts the chip's "
        "latency timer at 1 ms whatever it was (16 ms, or a user's 7 ms) and writes it back "
        "after the run: the FT232R's run now costs about what the CP2102's does. Before it "
        "did (commit 77e7f97, the same rows on two loaded cores), the FT232R at 16 ms took "
        "4.42 s in the x86 guest (29.7 x the wire floor), 5.05 s in arm64's and 5.03 s in "
        "armhf's, against 0.85 s, 1.19 s and 1.46 s through the CP2102: each one-byte reply "
        "waited in the chip until the 16 ms counted from the packet before had run out. What "
        "every route adds to the wire floor here is the guest's emulation (TCG, the USB "
        "gadget on dummy_hcd, QEMU's 16550 and the host's pty to zuvo-sim).")
    out.append("")
    return out


# ------------------------------------------------------------------ pictures

def draw(table, folder):
    names = [(arch, name) for _, arch, name in GUESTS
             if any((arch, route) in table for route, _ in TURN_ROUTES)]
    labels = [label for route, label in TURN_ROUTES
              if all((arch, route) in table for arch, _ in names)]
    keys = [route for route, label in TURN_ROUTES if label in labels]
    bars = [(name, [(label, table[(arch, route)]["zuvo-test"]["walls"],
                     table[(arch, route)]["bare"]["walls"], table[(arch, route)]["ratio"])
                    for route, label in zip(keys, labels)]) for arch, name in names]
    charts.guest_routes_chart(bars, WIRE_FLOOR, os.path.join(folder, "guest-routes.svg"))
    boxes = [(name, [(label.split(",")[0], table[(arch, route)]["zuvo-test"],
                      table[(arch, route)]["bare"]) for route, label in zip(keys, labels)])
             for arch, name in names]
    charts.guest_exchange_chart(boxes, EXCHANGE_FLOOR_US,
                                os.path.join(folder, "guest-exchanges.svg"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--rounds", type=int, default=8,
                        help="measured rounds of both programs per boot")
    parser.add_argument("--boots", type=int, default=4, help="boots per route and guest")
    parser.add_argument("--jobs", type=int, default=4, help="guests at once")
    parser.add_argument("--guests", default="amd64,arm64,armhf")
    parser.add_argument("--routes", default=",".join(r for r, _ in TURN_ROUTES))
    parser.add_argument("--repeat", type=int, default=5, help="runs of each vm tier row")
    parser.add_argument("--parts", default="turns,probe,rows",
                        help="what to measure of turns (zuvo-test beside the bare loop), probe "
                        "(the bare loop with zuvo-test's ppoll beside it) and rows (the vm "
                        "tier's rows); the JSON keeps the figures of the others")
    parser.add_argument("--from-json", help="draw and write from earlier figures, run nothing")
    parser.add_argument("--check", action="store_true",
                        help="with --from-json: write nothing, fail unless section 4 and its "
                        "pictures in bench/ are what the JSON gives")
    arguments = parser.parse_args()
    if arguments.check and not arguments.from_json:
        parser.error("--check needs --from-json")
    json_path = os.path.join(BENCH, "guest-routes.json")
    if arguments.from_json:
        with open(arguments.from_json) as f:
            saved = json.load(f)
    else:
        build = os.path.abspath(arguments.build)
        try:
            with open(json_path) as f:
                saved = json.load(f)
        except FileNotFoundError:
            saved = {}
        if "seconds" in saved:
            # Written before the turns were measured: it held the rows alone.
            saved = {"rows": saved}
        parts = arguments.parts.split(",")
        # As it was typed, for the figures' own record.
        words = sys.argv[1:]
        if "--build" in words:
            at = words.index("--build")
            del words[at:at + 2]
        command = " ".join(["scripts/run-bench", "--guests"] + words)
        for part, probe in (("turns", False), ("probe", True)):
            if part in parts:
                saved[part] = run_turns(build, arguments.guests.split(","),
                                        arguments.routes.split(","), arguments.rounds,
                                        arguments.boots, arguments.jobs, command, probe)
        if "rows" in parts:
            saved["rows"] = run_rows(build, arguments.repeat, arguments.jobs)
        for part in ("turns", "rows"):
            if part not in saved:
                raise SystemExit("guest_routes: the JSON holds no %s and --parts measures "
                                 "none" % part)
        # A list of numbers or words on one line: the file stays short and readable.
        text = re.sub(r"\[\s+([^][{}]*?)\s+\]", lambda m: "[" + " ".join(m.group(1).split()) + "]",
                      json.dumps(saved, indent=1, sort_keys=True))
        with open(json_path, "w") as f:
            f.write(text + "\n")
    section, table = turns_section(saved["turns"], saved.get("probe"))
    if "probe" in saved:
        section += probe_section(saved["probe"], table)
    section += rows_section(saved["rows"])
    with open(os.path.join(BENCH, "RESULTS.md")) as f:
        text = f.read()
    at = text.find("\n" + SECTION)
    head = text[:at + 1] if at >= 0 else text + "\n"
    # The sections after this one are not this script's: they stay.
    after = text.find("\n## ", at + 1) if at >= 0 else -1
    tail = text[after:] if after >= 0 else ""
    if arguments.check:
        with tempfile.TemporaryDirectory() as scratch:
            with open(os.path.join(scratch, "RESULTS.md"), "w") as f:
                f.write(head + "\n".join(section) + tail)
            draw(table, scratch)
            differ = [name for name in PICTURES + ["RESULTS.md"]
                      if not filecmp.cmp(os.path.join(scratch, name), os.path.join(BENCH, name),
                                         shallow=False)]
        if differ:
            raise SystemExit("guest_routes: the JSON gives other %s than bench/ holds"
                             % ", ".join(differ))
        say("section 4 and its pictures are the JSON's")
        return
    draw(table, BENCH)
    with open(os.path.join(BENCH, "RESULTS.md"), "w") as f:
        f.write(head + "\n".join(section) + tail)
    say("wrote section 4 of bench/RESULTS.md, bench/guest-routes.svg and "
        "bench/guest-exchanges.svg")


if __name__ == "__main__":
    main()
