#include "tests/faults/campaign.h"

#include "tests/faults/device_player.h"
#include "tests/faults/expected_run.h"
#include "tests/faults/fault_case.h"
#include "tests/faults/invariants.h"
#include "tests/support/program_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace
{

// Far beyond the longest case the drawing can make (four candidates that
// each cost two time-outs, a few silent passes): only a hang gets here.
constexpr double case_limit_seconds = 120;

std::string stream_text(const char *name, const std::string &bytes)
{
    return std::string(name) + " (" + std::to_string(bytes.size()) + " bytes): \"" +
           c_escaped(bytes) + "\"\n";
}

} // namespace

case_report run_case(std::uint64_t seed, const campaign_options &options)
{
    case_report report;
    report.seed = seed;
    double began = steady_seconds();
    fault_case c = draw_case(seed);
    try {
        case_ports ports(c);
        run_record record;
        for (size_t index = 0; index < ports.ports.size(); ++index)
            if (ports.ports[index].master >= 0)
                record.former[index] = ports.ports[index].former;

        std::atomic<bool> stop{false};
        std::string player_error;
        running_program program = start_with_devices(ports.devices(), {options.program});
        std::thread player([&] {
            try {
                record.trace = play_devices(ports, c, program.pid, options.program, stop);
            } catch (const std::exception &e) {
                player_error = e.what();
            }
        });
        record.result = finish_program(program, case_limit_seconds);
        stop = true;
        player.join();
        record.trace.started = program.started;
        // The end as the program made it: tearing its namespace down after
        // that takes the kernel a while, and is no wait of the program's.
        record.trace.exited = program.started + record.result.output_ended;
        record.after = ports.look_after();

        expected_run expected = expect_run(c, record.trace);
        report.failures = check_run(c, expected, record, wait_limit(options.sanitized));
        report.accepted = expected.accepted;
        report.unplugged = expected.unplugged != std::numeric_limits<double>::infinity();
        for (const pass_print &pass : expected.replay.passes)
            report.failed_reads += pass.read_failed;
        report.longest_wait = longest_wait(record.trace).seconds;
        if (!player_error.empty())
            report.failures.insert(report.failures.begin(), "harness: " + player_error);
        if (!report.failures.empty() || options.verbose)
            report.details = describe_case(c) + "trace:\n" + format_trace(record.trace) +
                             stream_text("standard output", record.result.out) +
                             stream_text("standard error", record.result.err);
    } catch (const std::exception &e) {
        report.failures = {std::string("harness: ") + e.what()};
        report.details = describe_case(c);
    }
    report.seconds = steady_seconds() - began;
    return report;
}

std::uint64_t run_campaign(const campaign_options &options,
                           const std::function<void(const case_report &)> &report)
{
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> passed{0};
    std::mutex reporting;
    // The workers begin one after another, 25 ms apart: a hundred cases
    // setting up their namespaces in the same instant starve the devices'
    // players, which then see the program's writes late. Afterwards the
    // cases' own lengths keep the starts apart.
    auto work = [&](unsigned worker) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25) * worker);
        for (std::uint64_t i; (i = next++) < options.seeds;) {
            case_report r = run_case(options.from + i, options);
            if (r.failures.empty())
                ++passed;
            std::lock_guard<std::mutex> hold(reporting);
            report(r);
        }
    };
    std::vector<std::thread> workers;
    unsigned count = static_cast<unsigned>(std::min<std::uint64_t>(options.jobs, options.seeds));
    for (unsigned i = 0; i < count; ++i)
        workers.emplace_back(work, i);
    for (std::thread &worker : workers)
        worker.join();
    return passed;
}

std::string reproduce_command(const campaign_options &options, std::uint64_t seed)
{
    std::string command = options.self + " --seeds 1 --from " + std::to_string(seed);
    if (options.program_given)
        command += " --program " + options.program;
    if (options.sanitized)
        command += " --sanitized";
    return command;
}
