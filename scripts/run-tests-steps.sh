#!/bin/sh
# The machinery of scripts/run-tests, which sources it from the tree's top:
# its steps and their table of costs, its CTest runs and builds, and the lane
# that runs jobs beside the tests. Not a command of its own.
#   step NAME COMMAND...        runs COMMAND under a heading, keeps its row
#   run_tests PRESET            a CTest run, logged for the total
#   build PRESET [ARGUMENT...]  configures and builds it
#   start_lane SCRIPT JOB...    runs each JOB (sh -c SCRIPT run-tests JOB CORES)
#                               one after another beside the tests
#   wait_for JOB                the lane's job done, its output shown
#   print_summary NOTE          the table of the steps' seconds and processor
#                               seconds, then one total: line of every CTest run
# A run that ends before its summary, failed or stopped, prints the table alone.

# Each CTest run's own log, for the one total at the end, and each step's
# seconds, for the table before it.
logs=$(mktemp -d)
run_start=$(date +%s)
lane=
summary_printed=no
# The steps' table, also when a step fails and ends the run early.
finish() {
    status=$?
    if [ -n "$lane" ]; then
        kill "$lane" 2>/dev/null || true
        [ ! -f "$logs/lane.pid" ] || kill -- "-$(cat "$logs/lane.pid")" 2>/dev/null || true
    fi
    [ "$summary_printed" = yes ] || print_steps
    rm -rf "$logs"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# cpu_now: the processor seconds (user and system) of this shell's finished
# children, theirs included. (The builtin in this shell, not in a command
# substitution: a subshell would count its own.) The lane below is a shell of
# its own and keeps its own file.
times_file=main
children_cpu() {
    times >"$logs/times.$times_file"
    cpu_now=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; ++i) { split($i, t, "m"); n += t[1] * 60 + t[2] }
        printf "%d\n", n }' "$logs/times.$times_file")
}

# record NAME BEGAN CPU-BEFORE STATUS: one row of the steps' table.
record() {
    children_cpu
    printf '%s\t%s\t%s\t%s\n' "$1" "$(($(date +%s) - $2))" "$((cpu_now - $3))" "$4" >>"$logs/steps"
}

# step NAME COMMAND...: runs COMMAND under a heading and keeps its seconds.
# (A function run this way does not stop at its first failing command: the
# ones below chain theirs with &&.)
step() {
    name=$1
    shift
    echo "== $name"
    began=$(date +%s)
    children_cpu
    cpu=$cpu_now
    status=0
    "$@" || status=$?
    record "$name" "$began" "$cpu" "$status"
    return "$status"
}

# The processor seconds tell what a machine with fewer cores pays: the whole
# run takes at least its processor seconds divided by the cores.
print_steps() {
    echo "== cost of this run (\"beside\": at the lowest priority, while tests ran)"
    echo " seconds  processor seconds  step"
    [ -f "$logs/steps" ] || return 0
    awk -F '\t' '{ printf "%8d  %17d  %s%s\n", $2, $3, $1, ($4 == 0 ? "" : "  (FAILED)") }' \
        "$logs/steps"
    children_cpu
    printf '%8d  %17d  whole run\n' "$(($(date +%s) - run_start))" "$cpu_now"
}

# CTest's closing lines of the runs that kept a log, added up; the line names
# those runs, and NOTE what they leave out.
print_total() {
    counted=
    for log in "$logs"/*.log; do
        name=${log##*/}
        counted="${counted:+$counted, }${name%.log}"
    done
    note=$1
    sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$logs"/*.log |
        awk -v counted="$counted" -v note="$note" '{ failed += $1; total += $2 } END {
            printf "total: %d passed, %d failed (CTest runs %s%s)\n",
                total - failed, failed, counted, note }'
}

jobs=$(nproc)

# run_tests PRESET: its CTest run, logged for the total. Most cases mostly
# wait (for time-outs, devices, guests), so CTest keeps four for each core
# going; the ones that keep a core or two busy (guests, valgrind, the fault
# campaign, the inject tier, the package builds) say so (RESOURCE_GROUPS
# "cpu:N"), and together they take no more than the cores there are.
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
    "$((jobs < 2 ? 2 : jobs))" >"$logs/cores.json"
run_tests() {
    ctest --preset "$1" -j "$((4 * jobs))" --resource-spec-file "$logs/cores.json" \
        --output-log "$logs/$1.log"
}

# build PRESET [CONFIGURE-ARGUMENT...]: configures and builds it.
build() {
    preset=$1
    shift
    cmake --preset "$preset" "$@" >/dev/null &&
        cmake --build --preset "$preset" -j "$jobs"
}

# start_lane SCRIPT JOB...: the jobs, one after another beside the tests: at
# the lowest priority, so that they take only what the tests leave idle (most
# tiers mostly wait: for time-outs, devices and guests) and never slow a timed
# row. Each job runs as sh -c SCRIPT run-tests JOB CORES. The lane's current
# job runs in a session of its own (its id in lane.pid), so that it can be
# ended, compilers and all; where the kernel groups the tasks of a session for
# its scheduler (autogroup), that group gets the lowest priority too, or it
# would share the processors evenly with the tests.
lane_script=
start_lane() {
    lane_script=$1
    shift
    (
        trap - EXIT INT TERM
        times_file=lane
        for job in "$@"; do
            [ ! -f "$logs/stop" ] || exit 0
            nice -n 19 setsid sh -c "
                [ ! -w /proc/self/autogroup ] || echo 19 >/proc/self/autogroup 2>/dev/null || true
                $lane_script" run-tests "$job" "$jobs" >"$logs/$job.out" 2>&1 &
            echo "$!" >"$logs/lane.pid"
            began=$(date +%s)
            children_cpu
            cpu=$cpu_now
            status=0
            wait "$!" || status=$?
            # Ended by wait_for below: the job goes on in the foreground.
            [ "$status" -eq 0 ] || [ ! -f "$logs/stop" ] || exit 0
            record "$job (beside)" "$began" "$cpu" "$status"
            echo "$status" >"$logs/$job.done"
        done
    ) &
    lane=$!
}

# wait_for JOB: shows the lane's job's output once it is done; fails as it
# did. When the tests would wait for it (a machine busy with other work
# leaves the lowest priority little), the lane stops, and this job and the
# ones after it run in the foreground at the run's own priority; a build goes
# on from where it was ended.
wait_for() {
    if [ ! -f "$logs/$1.done" ] && [ -n "$lane" ]; then
        : >"$logs/stop"
        [ ! -f "$logs/lane.pid" ] || kill -- "-$(cat "$logs/lane.pid")" 2>/dev/null || true
        wait "$lane" || true
        lane=
    fi
    if [ -f "$logs/$1.done" ]; then
        echo "== $1 (beside the tests)"
        cat "$logs/$1.out"
        return "$(cat "$logs/$1.done")"
    fi
    step "$1" sh -c "$lane_script" run-tests "$1" "$jobs"
}

# wait_for_lane: the lane's last job ended, nothing left beside the tests.
wait_for_lane() {
    [ -z "$lane" ] || wait "$lane"
    lane=
}

# print_summary NOTE: the table, then the total.
print_summary() {
    print_steps
    summary_printed=yes
    print_total "$1"
}
