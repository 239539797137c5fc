#!/usr/bin/python3
"""Measures a whole run through the guests' drivers and writes section 4 of RESULTS.md.

    /usr/bin/python3 bench/guest_routes.py --build build/default [--repeat N] [--jobs N]

Runs the vm tier's line-paced rows in all three guests (the normal build's, which
boots them), N times each, reads how long zuvo-test ran in each guest from the
rows' own lines, and writes section 4 of bench/RESULTS.md (in place of the one
there; the rest stays), bench/guest-routes.json and the bar chart
bench/guest-routes.svg. scripts/run-bench --guests runs it.
"""
import argparse
import datetime
import json
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import charts  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
SECTION = "## 4. "

# 7 identification bytes and 256 x 2 query bytes of 11 bits at 38400 baud.
WIRE_FLOOR = (7 + 2 * 256) * 11 / 38400

PREFIX = "real_drivers.run_and_line_settings/whole_run_at_the_lines_pace_through_"
ROUTES = [
    ("an_ft232r", "FT232R, ftdi_sio, its timer left at the default 16 ms"),
    ("an_ft232r_with_its_timer_at_7_ms", "FT232R, a user's 7 ms timer set through sysfs"),
    ("a_cp2102", "CP2102, cp210x"),
]
# Both in one guest, one after the other: the FT232R, then the CP2102.
SAME_GUEST = "an_ft232r_within_1_5_x_a_cp2102s"
GUESTS = [("cases", "amd64", "x86"), ("arm64", "arm64", "arm64"), ("armhf", "armhf", "armhf")]

RAN = re.compile(r"^\d+: whole_run_at_the_lines_pace_through_(\S+) \((\w+)\): QEMU ran [\d.]+ s; "
                 r"zuvo-test ran ([\d.]+) s")
AGAIN = re.compile(r"^\d+: whole_run_at_the_lines_pace_through_(\S+) \((\w+)\): its second run "
                   r"ran ([\d.]+) s")


def run_rows(build, repeat, jobs):
    pattern = "^(%s)/%s(%s)$" % ("|".join(g[0] for g in GUESTS), re.escape(PREFIX),
                                  "|".join([r[0] for r in ROUTES] + [SAME_GUEST]))
    command = ["ctest", "--test-dir", build, "-R", pattern, "-j", str(jobs),
               "--repeat", "until-fail:%d" % repeat, "-V"]
    print("guest_routes: " + " ".join(command), file=sys.stderr, flush=True)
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
    return seconds, " ".join(command)


def commit():
    return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                          stdout=subprocess.PIPE, text=True).stdout.strip() or "?"


def section(seconds, command, repeat, when, measured_at):
    out = [SECTION + "Through the guests' drivers: the FT232R's latency timer", ""]
    out.append(
        "Written by `bench/guest_routes.py` (`scripts/run-bench --guests`) on %s, commit %s, "
        "from the `vm` tier's line-paced rows, each run %d times: `%s`. Each row is the "
        "unmodified zuvo-test in a QEMU guest (TCG) on the kernel's own driver, the chip "
        "played on a FunctionFS gadget on dummy_hcd, every byte each way between the chip and "
        "its 16550 held to the working line's pace (one per 286 us, as on a real cable), "
        "zuvo-sim on the host's end of the 16550. The time is zuvo-test's whole run as the "
        "guest's uptime gives it; every run's output is exact and all 257 bytes went on the "
        "wire at 38400 8E1, each with the FT232R's timer at 1 ms. The wire floor is %.1f ms "
        "(7 + 512 characters of 11 bits at 38400 baud)."
        % (when, measured_at, repeat, command.replace(ROOT + "/", ""), WIRE_FLOOR * 1e3))
    out.append("")
    out.append("![A whole run's seconds per route and guest against the wire floor]"
               "(guest-routes.svg)")
    out.append("")
    out.append("| guest | route | runs | seconds: median | min – max | ratio to the wire floor "
               "(median) |")
    out.append("| --- | --- | --- | --- | --- | --- |")
    for _, arch, name in GUESTS:
        for route, label in ROUTES:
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--from-json", help="draw and write from earlier figures, run nothing")
    arguments = parser.parse_args()
    json_path = os.path.join(BENCH, "guest-routes.json")
    if arguments.from_json:
        with open(arguments.from_json) as f:
            saved = json.load(f)
        seconds, command, repeat = saved["seconds"], saved["command"], saved["repeat"]
        when, measured_at = saved["when"], saved["commit"]
    else:
        seconds, command = run_rows(os.path.abspath(arguments.build), arguments.repeat,
                                    arguments.jobs)
        repeat = arguments.repeat
        when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        measured_at = commit()
        with open(json_path, "w") as f:
            json.dump({"seconds": seconds, "command": command, "repeat": repeat, "when": when,
                       "commit": measured_at}, f, indent=1, sort_keys=True)
            f.write("\n")
    guests = []
    for _, arch, name in GUESTS:
        routes = [(label, seconds[arch][route + ":first"]) for route, label in ROUTES
                  if route + ":first" in seconds.get(arch, {})]
        if len(routes) == len(ROUTES):
            guests.append((name, routes))
    charts.routes_chart(guests, WIRE_FLOOR, os.path.join(BENCH, "guest-routes.svg"))
    results = os.path.join(BENCH, "RESULTS.md")
    with open(results) as f:
        text = f.read()
    at = text.find("\n" + SECTION)
    head = text[:at + 1] if at >= 0 else text + "\n"
    # The sections after this one are not this script's: they stay.
    after = text.find("\n## ", at + 1) if at >= 0 else -1
    tail = text[after:] if after >= 0 else ""
    with open(results, "w") as f:
        f.write(head + "\n".join(section(seconds, command, repeat, when, measured_at)) + tail)
    print("guest_routes: wrote section 4 of bench/RESULTS.md and bench/guest-routes.svg",
          file=sys.stderr)


if __name__ == "__main__":
    main()
