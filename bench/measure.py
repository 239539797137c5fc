#!/usr/bin/python3
"""Runs every measurement of zuvo-test and writes the results as markdown.

    /usr/bin/python3 bench/measure.py --build build/bench --out bench/RESULTS.md
scripts/run-bench builds the programs first and then calls this.

1. one exchange: the link's against bare write(2)/read(2), paired rounds; and
   as the device sees it, each program's exchanges timed by a traced zuvo-sim,
   drawn as a distribution (bench/exchange-latency.svg)
2. whole runs: zuvo-test, the bare loop and the pyserial script against one
   zuvo-sim answering at once, interleaved rounds, each net of an empty
   program started the same way
3. stable units: instructions under callgrind, system calls under strace
"""
import argparse
import datetime
import json
import os
import platform
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import charts  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WITH_DEVICES = os.path.join(ROOT, "scripts", "with-devices")
PYTHON = "/usr/bin/python3"

# Mirrored from device/protocol.h: what one run does on the wire.
QUERY_COUNT = 256
IDENTIFY_BYTES = 1 + 1 + 5  # request, answer, version text
QUERY_BYTES = 2

# A real line: 38400 baud, 8E1 is 11 bits a character.
BAUD = 38400
BITS_PER_CHARACTER = 11

TARGET_RATIO = 1.05
BOOTSTRAP_RESAMPLES = 2000

# Every contender and tool runs with this environment and nothing of the
# caller's: PYTHONUNBUFFERED in a caller's environment, for one, would turn
# the script's buffered printing into two writes a line.
CLEAN_ENVIRONMENT = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}

# What a correct run prints against the simulator with its default options.
EXPECTED_OUT = re.compile(rb"Opened Device /dev/ttyUSB0\n(res = [!-~]\n){%d}\Z" % QUERY_COUNT)
EXPECTED_ERR = b"Found ZUVO Version : zu100\n"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the Release build folder")
    parser.add_argument("--out", required=True, help="the markdown file to write")
    parser.add_argument("--rounds", type=int, default=200, help="whole-run rounds (at least 30)")
    parser.add_argument("--exchange-rounds", type=int, default=30, help="exchange rounds")
    parser.add_argument("--seed", type=int, default=1, help="seed of the order within a round")
    parser.add_argument("--raw", help="also write every whole run's seconds here (JSON), and "
                        "every exchange's beside it (RAW.exchanges.json)")
    parser.add_argument("--spread-runs", type=int, default=20,
                        help="whole runs of each program against the traced simulator")
    arguments = parser.parse_args()
    if arguments.rounds < 30:
        parser.error("--rounds must be at least 30")
    return arguments


def say(text):
    print("run-bench: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- the port

def put_neutral_settings(slave):
    """Settings unlike the working ones in speed and parity, no echo.

    Every contender starts from these. A pty drops PARENB, so a port left in
    the working settings looks unchanged to the next set-up, and Debian's
    glibc tcsetattr then reports EINVAL, which pyserial takes for an error.
    """
    port = os.open(slave, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        cc = [0] * termios.NCCS
        cc[termios.VMIN] = 1
        cc[termios.VTIME] = 0
        cflag = termios.CS8 | termios.CREAD | termios.CLOCAL | termios.B9600
        settings = [0, 0, cflag, 0, termios.B9600, termios.B9600, cc]
        termios.tcsetattr(port, termios.TCSANOW, settings)
        termios.tcflush(port, termios.TCIOFLUSH)
    finally:
        os.close(port)


class simulator:
    """One zuvo-sim with default options, serving every run of every contender.

    With trace, a path, it logs the traffic there with its time stamps.
    """

    def __init__(self, program, trace=None):
        self.trace = open(trace, "wb") if trace else None
        self.process = subprocess.Popen([program] + (["--trace"] if trace else []),
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        stderr=self.trace, env=CLEAN_ENVIRONMENT)
        line = self.process.stdout.readline().decode().strip()
        if not line.startswith("/dev/"):
            self.stop()
            raise SystemExit("run-bench: zuvo-sim gave no slave path (got %r)" % line)
        self.slave = line

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.trace:
            self.trace.close()


def in_namespace(slave, argv):
    return [WITH_DEVICES, "ttyUSB0=" + slave, "--"] + list(argv)


# ---------------------------------------------------------------- statistics

def summary(values):
    """Median, middle half, extremes, and a 95 % bootstrap interval of the median."""
    quartiles = statistics.quantiles(values, n=4)
    resample = random.Random(0)
    medians = sorted(statistics.median(resample.choices(values, k=len(values)))
                     for _ in range(BOOTSTRAP_RESAMPLES))
    return {"median": statistics.median(values), "q1": quartiles[0], "q3": quartiles[2],
            "min": min(values), "max": max(values),
            "ci": (medians[int(0.025 * len(medians))], medians[int(0.975 * len(medians)) - 1])}


def fmt_ms(seconds):
    return "%.2f" % (seconds * 1e3)


def fmt_us(seconds):
    return "%.2f" % (seconds * 1e6)


def fmt_ratio(value):
    return "%.3f" % value


def spread_cells(figures, fmt):
    """median, middle half, min, max"""
    return [fmt(figures["median"]), "%s – %s" % (fmt(figures["q1"]), fmt(figures["q3"])),
            fmt(figures["min"]), fmt(figures["max"])]


SPREAD_HEADER = "| median | middle half | min | max |"
SPREAD_RULE = "| --- | --- | --- | --- |"


def target_cell(figures):
    return "%s x (95 %% interval of the median %s – %s; rounds %s – %s)" % (
        fmt_ratio(figures["median"]), fmt_ratio(figures["ci"][0]), fmt_ratio(figures["ci"][1]),
        fmt_ratio(figures["min"]), fmt_ratio(figures["max"]))


def row(cells):
    return "| " + " | ".join(cells) + " |"


# ---------------------------------------------------------------- 1. one exchange

def measure_exchange(build, rounds, scratch):
    program = os.path.join(build, "bench", "zuvo_exchange_bench")
    report = os.path.join(scratch, "exchange.json")
    say("one exchange: %d paired rounds" % rounds)
    subprocess.run([program, "--rounds=%d" % rounds, "--benchmark_min_time=0.1",
                    "--benchmark_out=" + report, "--benchmark_out_format=json"],
                   check=True, stdout=subprocess.DEVNULL, env=CLEAN_ENVIRONMENT)
    with open(report) as f:
        data = json.load(f)
    runs = {}
    for entry in data["benchmarks"]:
        if entry.get("error_occurred"):
            raise SystemExit("run-bench: %s: %s" % (entry["name"], entry.get("error_message")))
        match = re.match(r"(\w+)_exchange/round:(\d+)", entry["name"])
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[entry["time_unit"]]
        runs.setdefault(int(match.group(2)), {})[match.group(1)] = (
            entry["real_time"] * scale, entry["cpu_time"] * scale)
    pairs = [runs[r] for r in sorted(runs)]
    return {
        "rounds": len(pairs),
        "library_build_type": data["context"].get("library_build_type", "?"),
        "link_wall": summary([p["link"][0] for p in pairs]),
        "bare_wall": summary([p["bare"][0] for p in pairs]),
        "link_cpu": summary([p["link"][1] for p in pairs]),
        "bare_cpu": summary([p["bare"][1] for p in pairs]),
        "ratio_wall": summary([p["link"][0] / p["bare"][0] for p in pairs]),
        "ratio_cpu": summary([p["link"][1] / p["bare"][1] for p in pairs]),
    }


# One query request as the traced simulator logs it: "  1.234567 <- 41 |A|".
TRACED_QUERY = re.compile(r"^\s*([\d.]+) <- 41 \|A\|$")


def measure_exchange_spread(build, sim_program, runs, seed, scratch):
    """Every exchange of whole runs, as the device sees it: query request to the next.

    That span holds the whole of one exchange on the program's side (the reply's
    read, the printed line, the next request's write) and the simulator's answer;
    the simulator and its trace are the same for every program.
    """
    trace = os.path.join(scratch, "spread.trace")
    sim = simulator(sim_program, trace)
    entries = [(key, label, argv) for key, label, argv, job in contenders(build) if job]
    samples = {key: [] for key, *_ in entries}
    order = random.Random(seed)
    say("one exchange as the device sees it: %d runs of each program" % runs)
    try:
        for round_number in range(-1, runs):
            shuffled = list(entries)
            order.shuffle(shuffled)
            for key, label, argv in shuffled:
                before = os.path.getsize(trace)
                _, _, status, printed, complained = run_once(argv, sim.slave, scratch)
                if status != 0 or not EXPECTED_OUT.match(printed) or complained != EXPECTED_ERR:
                    raise SystemExit("run-bench: %s ran otherwise against the traced simulator: "
                                     "%d %r" % (label, status, complained))
                with open(trace, "rb") as f:
                    f.seek(before)
                    lines = f.read().decode(errors="replace").splitlines()
                stamps = [float(m.group(1)) for m in map(TRACED_QUERY.match, lines) if m]
                if len(stamps) != QUERY_COUNT:
                    raise SystemExit("run-bench: the trace of %s holds %d query requests"
                                     % (label, len(stamps)))
                if round_number >= 0:
                    samples[key] += [b - a for a, b in zip(stamps, stamps[1:])]
    finally:
        sim.stop()
    return [(label, samples[key]) for key, label, _ in entries]


# ---------------------------------------------------------------- 2. whole runs

def contenders(build):
    return [
        ("empty", "/bin/true", ["/bin/true"], False),
        ("zuvo-test", "zuvo-test", [os.path.join(build, "app", "zuvo-test")], True),
        ("bare", "bare loop (C++, syscalls only)",
         [os.path.join(build, "bench", "bare-zuvo-test")], True),
        ("pyserial", "pyserial script", [PYTHON, os.path.join(ROOT, "bench", "zuvo_test.py")],
         True),
        ("python-start", "python3 + import serial, no exchange",
         [PYTHON, "-c", "import serial, termios"], False),
    ]


def run_once(argv, slave, scratch):
    """Wall and CPU seconds of one run in the namespace; checks what it printed."""
    put_neutral_settings(slave)
    out_path = os.path.join(scratch, "run.out")
    err_path = os.path.join(scratch, "run.err")
    flags = os.O_RDWR | os.O_CREAT | os.O_TRUNC
    out = os.open(out_path, flags, 0o600)
    err = os.open(err_path, flags, 0o600)
    command = in_namespace(slave, argv)
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, err, 2)]
    start = time.perf_counter()
    pid = os.posix_spawn(command[0], command, CLEAN_ENVIRONMENT, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(out)
    os.close(err)
    with open(out_path, "rb") as f:
        printed = f.read()
    with open(err_path, "rb") as f:
        complained = f.read()
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status), printed, \
        complained


def measure_whole_runs(build, slave, rounds, seed, scratch, raw_path):
    entries = contenders(build)
    order = random.Random(seed)
    wall = {key: [] for key, *_ in entries}
    cpu = {key: [] for key, *_ in entries}
    say("whole runs: %d interleaved rounds of %d contenders" % (rounds, len(entries)))
    # One round first that is not counted: caches, the simulator's first run.
    for round_number in range(-1, rounds):
        shuffled = list(entries)
        order.shuffle(shuffled)
        for key, label, argv, does_the_job in shuffled:
            seconds, cpu_seconds, status, printed, complained = run_once(argv, slave, scratch)
            if status != 0:
                raise SystemExit("run-bench: %s exited %d: %r" % (label, status, complained))
            if does_the_job and (not EXPECTED_OUT.match(printed) or complained != EXPECTED_ERR):
                raise SystemExit("run-bench: %s printed something else:\n%r\n%r"
                                 % (label, printed[:200], complained))
            if round_number >= 0:
                wall[key].append(seconds)
                cpu[key].append(cpu_seconds)
    if raw_path:
        with open(raw_path, "w") as f:
            json.dump({"seconds": {"wall": wall, "cpu": cpu}}, f)
    net_wall = {k: [v - e for v, e in zip(wall[k], wall["empty"])] for k in wall}
    net_cpu = {k: [v - e for v, e in zip(cpu[k], cpu["empty"])] for k in cpu}

    def ratios(a, b, table):
        paired = summary([x / y for x, y in zip(table[a], table[b])])
        paired["of medians"] = statistics.median(table[a]) / statistics.median(table[b])
        return paired

    pairs = [("zuvo-test", "bare"), ("pyserial", "bare"), ("pyserial", "zuvo-test")]
    return {
        "rounds": rounds,
        "entries": entries,
        "gross_wall": {k: summary(v) for k, v in wall.items()},
        "gross_cpu": {k: summary(v) for k, v in cpu.items()},
        "net_wall": {k: summary(v) for k, v in net_wall.items() if k != "empty"},
        "net_cpu": {k: summary(v) for k, v in net_cpu.items() if k != "empty"},
        "ratios": [(a, b, ratios(a, b, net_wall), ratios(a, b, net_cpu)) for a, b in pairs],
    }


# ---------------------------------------------------------------- 3. stable units

def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise SystemExit("run-bench: no totals in " + path)


def run_quiet(command, scratch):
    out = os.path.join(scratch, "tool.out")
    with open(out, "wb") as sink:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=sink,
                                stderr=subprocess.STDOUT, env=CLEAN_ENVIRONMENT)
    if result.returncode != 0:
        with open(out, "rb") as f:
            raise SystemExit("run-bench: %s failed:\n%s" % (command, f.read()[-2000:].decode()))


def instructions(argv, slave, scratch, toggle=None):
    report = os.path.join(scratch, "callgrind.out")
    tool = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + report]
    if toggle:
        tool.append("--toggle-collect=" + toggle)
    put_neutral_settings(slave)
    run_quiet(in_namespace(slave, tool + list(argv)), scratch)
    return callgrind_total(report)


# The contenders that make the whole run, by their key in contenders(), with
# the name the stable-units tables give them.
STABLE_UNIT_CONTENDERS = [("zuvo-test", "zuvo-test"), ("bare", "bare loop"),
                          ("pyserial", "pyserial script")]


def commands_of(build):
    return {key: argv for key, _, argv, _ in contenders(build)}


def measure_instructions(build, slave, scratch):
    say("instructions under callgrind")
    command = commands_of(build)
    label = dict(STABLE_UNIT_CONTENDERS)
    zuvo, bare = command["zuvo-test"], command["bare"]
    python_run = instructions(command["pyserial"], slave, scratch)
    python_start = instructions(command["python-start"], slave, scratch)
    # Per exchange: inside the query loop's own function where there is one;
    # for the script, its whole run less the interpreter's start.
    return [
        (label["zuvo-test"], instructions(zuvo, slave, scratch),
         instructions(zuvo, slave, scratch, "test_zuvo(int)") / QUERY_COUNT,
         "inside test_zuvo"),
        (label["bare"], instructions(bare, slave, scratch),
         instructions(bare, slave, scratch, "*run_queries_bare*") / QUERY_COUNT,
         "inside run_queries_bare"),
        (label["pyserial"], python_run, (python_run - python_start) / QUERY_COUNT,
         "whole run less python3 + import serial"),
    ]


STRACE_LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)")


def strace_counts(path):
    """Calls per system call from an strace -c report."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
    return counts


def per_exchange(path):
    """System calls of one exchange, from a full trace.

    Counted from the first query request written to the last one: that span
    holds every call of all exchanges but the last, whatever their order.
    """
    calls = []
    with open(path) as f:
        for line in f:
            match = STRACE_LINE.match(line)
            if match:
                calls.append((match.group(1), match.group(2)))
    requests = [i for i, (name, args) in enumerate(calls)
                if name == "write" and re.match(r'\d+, "A", 1\)', args)]
    if len(requests) != QUERY_COUNT:
        raise SystemExit("run-bench: %s: %d query requests traced" % (path, len(requests)))
    port = calls[requests[0]][1].split(",")[0]
    span = calls[requests[0]:requests[-1]]
    kinds = {}
    for name, args in span:
        first = args.split(",")[0].rstrip(")")
        where = {port: " (port)", "1": " (stdout)"}.get(first, "") if name in (
            "read", "write") else ""
        kinds[name + where] = kinds.get(name + where, 0) + 1
    exchanges = QUERY_COUNT - 1
    return {kind: count / exchanges for kind, count in sorted(kinds.items())}, len(span) / exchanges


def measure_syscalls(build, slave, scratch):
    say("system calls under strace")
    results = []
    command = commands_of(build)
    for key, label in STABLE_UNIT_CONTENDERS:
        argv = command[key]
        counted = os.path.join(scratch, "strace.count")
        traced = os.path.join(scratch, "strace.trace")
        put_neutral_settings(slave)
        run_quiet(in_namespace(slave, ["strace", "-f", "-c", "-o", counted] + argv), scratch)
        put_neutral_settings(slave)
        run_quiet(in_namespace(slave, ["strace", "-f", "-qq", "-o", traced] + argv), scratch)
        counts = strace_counts(counted)
        kinds, total = per_exchange(traced)
        results.append((label, counts, kinds, total))
    return results


# ---------------------------------------------------------------- the report

def first_line(command):
    try:
        return subprocess.run(command, capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "?"


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    distro = "?"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    distro = line.split("=", 1)[1].strip().strip('"')
    import serial  # the contender's library, for its version
    return {
        "cpu": "%s, %d cores" % (model, os.cpu_count()),
        "system": "%s, Linux %s" % (distro, platform.release()),
        "compiler": first_line(["c++", "--version"]),
        "python": "Python %s, pyserial %s" % (platform.python_version(), serial.__version__),
        "commit": first_line(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]),
        "load at start": "%.2f" % os.getloadavg()[0],
    }


def machine_section(facts, exchange):
    """The title, when and on what the figures were taken, and the real line's floor."""
    line_floor = (IDENTIFY_BYTES + QUERY_COUNT * QUERY_BYTES) * BITS_PER_CHARACTER / BAUD
    out = ["# zuvo-test: measurements", ""]
    out.append("Written by `scripts/run-bench` on %s, commit %s." % (
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        facts["commit"]))
    out += ["", "| machine | |", "| --- | --- |"]
    for key in ("cpu", "system", "compiler", "python"):
        out.append(row([key, facts[key]]))
    out.append(row(["load average (1 min)", "%s at the start, %.2f at the end: other work on "
                    "the machine shows in the spread" % (facts["load at start"],
                                                         os.getloadavg()[0])]))
    out.append(row(["Google Benchmark", "Debian's libbenchmark-dev (the library reports itself "
                    "built as %s)" % exchange["library_build_type"]]))
    out.append("")
    out.append("On a real line at %d baud 8E1 a character takes %d bits, %.1f us, so a whole run "
               "(%d identification bytes, %d x %d query bytes) cannot take less than %.1f ms. "
               "On a pseudo-terminal the line costs nothing: what is left is the pty round trip "
               "and the program's own overhead." % (
                   BAUD, BITS_PER_CHARACTER, BITS_PER_CHARACTER / BAUD * 1e6, IDENTIFY_BYTES,
                   QUERY_COUNT, QUERY_BYTES, line_floor * 1e3))
    out.append("")
    return out


def targets_section(exchange, whole, syscalls):
    """Each target with its figure and whether it was met."""
    zuvo_ratio = whole["ratios"][0][2]
    python_ratio = whole["ratios"][1][2]
    zuvo_calls = next(kinds for label, _, kinds, _ in syscalls if label == "zuvo-test")
    # Into a file: the request and the reply on the port, and the line, each
    # in one call, as the bare loop does, and one bounded wait before the read.
    port_calls_ok = (zuvo_calls.get("write (port)") == 1.0 and zuvo_calls.get("read (port)") == 1.0
                     and zuvo_calls.get("write (stdout)") == 1.0
                     and zuvo_calls.get("ppoll") == 1.0
                     and sum(zuvo_calls.values()) == 4.0)

    def met(ok):
        return "met" if ok else "**missed**"

    return [
        "## Targets",
        "",
        "| target | measured: median of the paired rounds' ratios | |",
        "| --- | --- | --- |",
        row(["whole run within %.2f x the bare loop's wall time" % TARGET_RATIO,
             target_cell(zuvo_ratio), met(zuvo_ratio["median"] <= TARGET_RATIO)]),
        row(["the link's exchange within %.2f x the bare exchange" % TARGET_RATIO,
             target_cell(exchange["ratio_wall"]),
             met(exchange["ratio_wall"]["median"] <= TARGET_RATIO)]),
        row(["4 system calls per exchange into a file: write, ppoll and read on the port, "
             "write of the line",
             "zuvo-test: " + ", ".join("%s %.2f" % kv for kv in zuvo_calls.items()),
             met(port_calls_ok)]),
        row(["pyserial script against the bare loop, wall time", target_cell(python_ratio),
             "reported"]),
        "",
    ]


def exchange_section(exchange):
    """Part 1: the link's exchange beside the bare one, wall and CPU time."""
    out = ["## 1. One exchange on a pty", ""]
    out.append("`swrite` + `read_bytes(1, ...)` beside bare `write(2)` + `read(2)`, against a "
               "thread on the pty master that answers each byte at once (`zuvo_exchange_bench`). "
               "%d rounds; in each the two run one after the other, the first taking turns, and "
               "the ratio is taken within the round. Microseconds per exchange; CPU time is the "
               "calling thread's only." % exchange["rounds"])
    out.append("")
    for title, kind in (("wall time", "wall"), ("CPU time", "cpu")):
        out.append("| " + title + " " + SPREAD_HEADER)
        out.append("| --- " + SPREAD_RULE)
        out.append(row(["link"] + spread_cells(exchange["link_" + kind], fmt_us)))
        out.append(row(["bare write/read"] + spread_cells(exchange["bare_" + kind], fmt_us)))
        out.append(row(["**ratio link / bare**"]
                       + spread_cells(exchange["ratio_" + kind], fmt_ratio)))
        out.append("")
    return out


def whole_runs_section(exchange, whole):
    """Part 2: every contender's whole run net of an empty program, and their ratios."""
    labels = {key: label for key, label, *_ in whole["entries"]}
    out = ["## 2. Whole runs against zuvo-sim", ""]
    out.append("Each program at /dev/ttyUSB0 through `scripts/with-devices ttyUSB0=<slave> -- "
               "...`, against one `zuvo-sim` with default options (instant replies); standard "
               "output and error go to files and are checked after every run. %d rounds, each "
               "running every contender once in a shuffled order; the pty gets the same neutral "
               "settings before every run, outside the timed part. CPU time is user + system of "
               "the whole process tree (wait4). Milliseconds." % whole["rounds"])
    out.append("")
    e = whole["gross_wall"]["empty"]
    ec = whole["gross_cpu"]["empty"]
    out.append("Starting an empty program (`/bin/true`) the same way takes %s ms wall (middle "
               "half %s – %s) and %s ms CPU (%s – %s). Every figure below is net of it: the same "
               "round's empty run is subtracted." % (
                   fmt_ms(e["median"]), fmt_ms(e["q1"]), fmt_ms(e["q3"]),
                   fmt_ms(ec["median"]), fmt_ms(ec["q1"]), fmt_ms(ec["q3"])))
    out.append("")
    for kind, title in (("wall", "wall time"), ("cpu", "CPU time")):
        out.append("| %s, net " % title + SPREAD_HEADER)
        out.append("| --- " + SPREAD_RULE)
        for key, figures in whole["net_" + kind].items():
            out.append(row([labels[key]] + spread_cells(figures, fmt_ms)))
        out.append("")
    zuvo_net = whole["net_wall"]["zuvo-test"]["median"]
    out.append("zuvo-test's net run is %.1f us per exchange (%d exchanges with the "
               "identification), beside %s us for one exchange in part 1." % (
                   zuvo_net / (QUERY_COUNT + 1) * 1e6, QUERY_COUNT + 1,
                   fmt_us(exchange["link_wall"]["median"])))
    out.append("")
    out.append("Ratios of the net figures, taken within each round; \"of medians\" is the ratio "
               "of the two net medians above.")
    out.append("")
    for index, title in ((2, "wall time"), (3, "CPU time")):
        out.append("| ratio, %s " % title + SPREAD_HEADER + " of medians |")
        out.append("| --- " + SPREAD_RULE + " --- |")
        for entry in whole["ratios"]:
            figures = entry[index]
            out.append(row(["%s / %s" % (labels[entry[0]], labels[entry[1]])]
                           + spread_cells(figures, fmt_ratio) + [fmt_ratio(figures["of medians"])]))
        out.append("")
    out.append("The net CPU figures are a few milliseconds taken from two runs of about %s ms "
               "each, so their ratios scatter widely; part 3 counts the same cost in units that "
               "do not." % fmt_ms(ec["median"]))
    out.append("")
    return out


def stable_units_section(counted_instructions, syscalls):
    """Part 3: instructions and system calls, which do not scatter with the load."""
    out = ["## 3. Cost in stable units", ""]
    out.append("Instructions executed in user space (`valgrind --tool=callgrind`, one run each "
               "against the same simulator). Per exchange: the instructions of the query loop "
               "divided by %d." % QUERY_COUNT)
    out += ["", "| program | whole run | per exchange | counted |", "| --- | --- | --- | --- |"]
    for label, total, each, how in counted_instructions:
        out.append(row([label, "{:,}".format(total), "{:,.0f}".format(each), how]))
    out.append("")
    out.append("System calls: totals for the whole run from `strace -f -c`, and per exchange from "
               "a full `strace -f` trace, counting every call from the first query request "
               "written to the last, divided by the %d exchanges in that span. Output goes to a "
               "file, as above." % (QUERY_COUNT - 1))
    out += ["", "| program | calls in the run | read | write | per exchange | of which |",
            "| --- | --- | --- | --- | --- | --- |"]
    for label, counts, kinds, total in syscalls:
        out.append(row([label, str(sum(counts.values())), str(counts.get("read", 0)),
                        str(counts.get("write", 0)), "%.2f" % total,
                        ", ".join("%s %.2f" % kv for kv in kinds.items())]))
    out.append("")
    calls = {label: counts for label, counts, _, _ in syscalls}
    out.append("zuvo-test's standard output is line-buffered whatever it is, so each line leaves "
               "the program with its own write(2) as soon as it is complete, as the bare loop's "
               "do: a log of both streams keeps its order, a pipe reader sees every reply as it "
               "comes, and an interrupt loses no finished line. Until this was so, stdio held the "
               "output in a 4 KB block whenever it went to a file or a pipe: about 256 write "
               "calls fewer than the bare loop, which is why earlier results showed zuvo-test's "
               "whole run under the bare loop's and 2 system calls per exchange. Here zuvo-test "
               "makes %d write calls in the run, the bare loop %d; the few calls of zuvo-test's "
               "own beyond the bare loop's are made once at the start (the signal handlers, a "
               "look at the three standard streams, and per candidate its lock, exclusive "
               "mode and serial record, which a pty has none of), not per exchange, but for one: zuvo-test waits for each reply with "
               "ppoll(2) and only then reads, where the bare loop reads at once and lets the "
               "port's VTIME bound the wait. That call is what keeps the 3.0 s bound whatever "
               "settings another program puts on the port, and lets a reply that comes in "
               "pieces be gathered within one bound; zuvo-test makes %d ppoll calls in the "
               "run." % (
                   calls["zuvo-test"].get("write", 0), calls["bare loop"].get("write", 0),
                   calls["zuvo-test"].get("ppoll", 0)))
    out.append("")
    return out


# The figures from the vm tier's guests come from rows this script does not
# run (bench/guest_routes.py does); a report written again keeps that section
# of the old one as it stands.
GUEST_SECTION = "## 4. "


def guest_section(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    at = text.find("\n" + GUEST_SECTION)
    return text[at + 1:].split("\n") if at >= 0 else []


def spread_section(spread):
    out = ["One exchange as the device sees it: each program's whole runs against a "
           "`zuvo-sim --trace`, every exchange the time from one query request to the next as "
           "the trace stamps them (the reply's read, the printed line and the next request's "
           "write on the program's side, the simulator's answer and its trace line on the "
           "other, the same for all three). %d exchanges of each, from runs interleaved in "
           "shuffled order. Microseconds." % len(spread[0][1]), "",
           "![The distribution of one exchange for zuvo-test, the bare loop and the pyserial "
           "script](exchange-latency.svg)", "",
           "| one exchange | median | middle half | 99th percentile | max |",
           "| --- | --- | --- | --- | --- |"]
    for label, values in spread:
        quartiles = statistics.quantiles(values, n=4)
        out.append(row([label, fmt_us(statistics.median(values)),
                        "%s – %s" % (fmt_us(quartiles[0]), fmt_us(quartiles[2])),
                        fmt_us(statistics.quantiles(values, n=100)[98]), fmt_us(max(values))]))
    out.append("")
    return out


def write_report(path, facts, exchange, spread, whole, counted_instructions, syscalls):
    out = (machine_section(facts, exchange) + targets_section(exchange, whole, syscalls)
           + exchange_section(exchange) + spread_section(spread)
           + whole_runs_section(exchange, whole)
           + stable_units_section(counted_instructions, syscalls) + guest_section(path))
    with open(path, "w") as f:
        f.write("\n".join(out))


def stop_on_signal(number, _frame):
    # So that the finally clauses stop the simulator and remove the scratch folder.
    raise SystemExit("run-bench: stopped by signal %d" % number)


def main():
    signal.signal(signal.SIGTERM, stop_on_signal)
    arguments = parse_arguments()
    build = os.path.abspath(arguments.build)
    sim_program = os.path.join(build, "sim", "zuvo-sim")
    for program in (sim_program, os.path.join(build, "app", "zuvo-test"),
                    os.path.join(build, "bench", "bare-zuvo-test"),
                    os.path.join(build, "bench", "zuvo_exchange_bench")):
        if not os.access(program, os.X_OK):
            raise SystemExit("run-bench: %s is not built" % program)
    facts = machine()
    with tempfile.TemporaryDirectory(prefix="zuvo-bench.") as scratch:
        exchange = measure_exchange(build, arguments.exchange_rounds, scratch)
        spread = measure_exchange_spread(build, sim_program, arguments.spread_runs,
                                         arguments.seed, scratch)
        if arguments.raw:
            with open(arguments.raw + ".exchanges.json", "w") as f:
                json.dump({"seconds": dict(spread)}, f)
        sim = simulator(sim_program)
        try:
            whole = measure_whole_runs(build, sim.slave, arguments.rounds, arguments.seed,
                                       scratch, arguments.raw)
            counted_instructions = measure_instructions(build, sim.slave, scratch)
            syscalls = measure_syscalls(build, sim.slave, scratch)
        finally:
            sim.stop()
    write_report(arguments.out, facts, exchange, spread, whole, counted_instructions, syscalls)
    picture = os.path.join(os.path.dirname(os.path.abspath(arguments.out)), "exchange-latency.svg")
    charts.exchange_chart(spread, picture)
    say("wrote " + arguments.out + " and " + picture)


if __name__ == "__main__":
    main()
