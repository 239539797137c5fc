// zuvo_guest_bench: zuvo-test and the bare loop taking turns in one QEMU
// guest, through one route's real kernel driver at the line's pace, for
// bench/guest_routes.py (scripts/run-bench --guests).
//
//   zuvo_guest_bench ARCH ROUTE ROUNDS BOOTS OUT [probe]
//
// ARCH is amd64, arm64 or armhf; ROUTE one of cp2102, ft232r, ch340, pl2303
// (a PL2303TA) and acm (cdc_acm on the g_serial gadget). Each of BOOTS guests
// runs ROUNDS rounds of both programs (bench-turns in the guest) against one
// zuvo-sim --trace on the host's end of the 16550, every byte each way
// between the chip and its 16550 at the line's pace. zuvo-test takes the
// first turn in even boots, the bare loop in odd ones: a boot's first run
// is its slowest, whichever program it is. Every turn's output is
// checked against what that turn's replies make it print; a turn that ran
// otherwise ends the benchmark with status 1 and no figures. With probe the
// bare loop built to wait for each reply with ppoll(2), as zuvo-test does,
// takes zuvo-test's turns: what that one call costs.
//
// OUT gets one JSON object: per boot, per turn, the program, its wall and CPU
// seconds in the guest, its span at the far end (identification request to
// the last query request, as the simulator's trace stamps them) and its 255
// exchanges as the far end sees them (query request to the next, whole
// microseconds).
#include "device/protocol.h"
#include "sim/answer.h"
#include "sim/options.h"
#include "sim/trace.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"
#include "tests/support/program_run.h"
#include "tests/vm/guest_boot.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct programs {
    const char *arch;
    const char *program;
    const char *player;
    const char *bare;
    const char *turns;
    const char *probe;
    const char *kernel_package;
};

const programs built[] = {
    {"amd64", ZUVO_BENCH_AMD64_PROGRAM, ZUVO_BENCH_AMD64_PLAYER, ZUVO_BENCH_AMD64_BARE,
     ZUVO_BENCH_AMD64_TURNS, ZUVO_BENCH_AMD64_PROBE, ZUVO_BENCH_AMD64_KERNEL},
    {"arm64", ZUVO_BENCH_ARM64_PROGRAM, ZUVO_BENCH_ARM64_PLAYER, ZUVO_BENCH_ARM64_BARE,
     ZUVO_BENCH_ARM64_TURNS, ZUVO_BENCH_ARM64_PROBE, ZUVO_BENCH_ARM64_KERNEL},
    {"armhf", ZUVO_BENCH_ARMHF_PROGRAM, ZUVO_BENCH_ARMHF_PLAYER, ZUVO_BENCH_ARMHF_BARE,
     ZUVO_BENCH_ARMHF_TURNS, ZUVO_BENCH_ARMHF_PROBE, ZUVO_BENCH_ARMHF_KERNEL},
};

struct route_words {
    const char *name;
    const char *port;
    const char *words;
};

// One byte on the working line, 11 bits at 38400 baud.
constexpr int byte_time_us = 1'000'000 * 11 / 38400;

const route_words routes[] = {
    {"cp2102", "ttyUSB0", "zuvo_route=chip zuvo_chips=cp2102"},
    {"ft232r", "ttyUSB0", "zuvo_route=chip zuvo_chips=ft232r"},
    {"ch340", "ttyUSB0", "zuvo_route=chip zuvo_chips=ch340"},
    {"pl2303", "ttyUSB0", "zuvo_route=chip zuvo_chips=pl2303ta"},
    {"acm", "ttyACM0", "zuvo_route=acm"},
};

[[noreturn]] void give_up(const std::string &why)
{
    std::fprintf(stderr, "zuvo_guest_bench: %s\n", why.c_str());
    std::exit(1);
}

struct turn {
    std::string program;
    double wall = 0;
    double user = 0;
    double system = 0;
    int status = -1;
    std::string out;
    std::string err;
    double span = 0;
    std::vector<long> exchanges;
};

// The init's turn lines and the two blocks after each.
std::vector<turn> read_turns(const std::string &console, bool &done)
{
    std::vector<turn> turns;
    done = false;
    read_console_report(console, [&](const std::string &said) -> std::string * {
        std::istringstream words(said);
        std::string what;
        words >> what;
        if (what == "turn") {
            turn t;
            int number = 0;
            words >> number >> t.program >> t.wall >> t.user >> t.system >> t.status;
            if (!words || number != static_cast<int>(turns.size()))
                give_up("a turn line out of order: " + said);
            turns.push_back(t);
        } else if ((what == "turn-stdout" || what == "turn-stderr") && !turns.empty()) {
            return what == "turn-stdout" ? &turns.back().out : &turns.back().err;
        } else if (what == "error") {
            give_up("the guest said: " + said);
        } else if (what == "done") {
            done = true;
        }
        return nullptr;
    });
    return turns;
}

// What the k'th whole run against one plain zuvo-sim prints: the
// simulator's replies go on counting from the runs before it.
std::string expected_out(const route_words &via, int k)
{
    return printed::opened(std::string("/dev/") + via.port) +
           printed::replies(0, query_count - 1, [k](int each) {
               return static_cast<char>(query_reply(sim_options{}, k * query_count + each));
           });
}

std::string expected_err(const route_words &via)
{
    std::string err;
    if (std::string(via.port) == "ttyACM0")
        err = printed::error_opening("/dev/ttyUSB0") + printed::error_opening("/dev/ttyUSB1");
    return err + printed::found(plain_sim::version());
}

// Each run as the far end sees it: its identification request starts it,
// and every query request after it is one of its exchanges.
void read_far_end(const std::string &log, std::vector<turn> &turns)
{
    std::vector<std::vector<double>> runs;
    std::vector<double> starts;
    for (const trace_entry &entry : read_trace(log).entries) {
        if (entry.what != trace_entry::kind::received)
            continue;
        for (char byte : entry.text) {
            if (static_cast<unsigned char>(byte) == identify_request) {
                starts.push_back(entry.seconds);
                runs.emplace_back();
            } else if (static_cast<unsigned char>(byte) == query_request && !runs.empty()) {
                runs.back().push_back(entry.seconds);
            }
        }
    }
    if (runs.size() != turns.size())
        give_up("the trace holds " + std::to_string(runs.size()) + " runs for " +
                std::to_string(turns.size()) + " turns");
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (runs[k].size() != static_cast<std::size_t>(query_count))
            give_up("turn " + std::to_string(k) + ": the trace holds " +
                    std::to_string(runs[k].size()) + " query requests");
        turns[k].span = runs[k].back() - starts[k];
        for (std::size_t i = 1; i < runs[k].size(); ++i)
            turns[k].exchanges.push_back(std::lround((runs[k][i] - runs[k][i - 1]) * 1e6));
    }
}

std::string json_string(const std::string &text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string json_of(const std::vector<turn> &turns, double qemu_seconds)
{
    std::ostringstream out;
    out.precision(9);
    out << "{\"qemu_seconds\": " << qemu_seconds << ", \"turns\": [";
    for (std::size_t k = 0; k < turns.size(); ++k) {
        const turn &t = turns[k];
        out << (k ? ",\n  " : "\n  ") << "{\"program\": " << json_string(t.program)
            << ", \"wall\": " << t.wall << ", \"user\": " << t.user << ", \"system\": " << t.system
            << ", \"span\": " << t.span << ", \"exchanges\": [";
        for (std::size_t i = 0; i < t.exchanges.size(); ++i)
            out << (i ? "," : "") << t.exchanges[i];
        out << "]}";
    }
    out << "]}";
    return out.str();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "probe"))
        give_up("usage: zuvo_guest_bench ARCH ROUTE ROUNDS BOOTS OUT [probe]");
    const bool probe = argc == 7;
    const std::string arch = argv[1];
    const std::string route = argv[2];
    const int rounds = std::atoi(argv[3]);
    const int boots = std::atoi(argv[4]);
    const std::string out_path = argv[5];
    const programs *p = nullptr;
    for (const programs &each : built)
        if (arch == each.arch)
            p = &each;
    const route_words *via = nullptr;
    for (const route_words &each : routes)
        if (route == each.name)
            via = &each;
    if (!p || !via || rounds <= 0 || boots <= 0)
        give_up("no such guest or route, or no rounds");

    setenv("ZUVO_GUEST_KERNEL", p->kernel_package, 1);
    const guest_ready ready = ready_guest(ZUVO_BENCH_BUILDER, arch, p->program, p->player, "",
                                          {p->bare, p->turns, p->probe});
    if (ready.unavailable)
        give_up(ready.unavailable->reason);

    const std::string runs_dir =
        std::string(ZUVO_BENCH_RUNS) + "/" + arch + "/" + route + (probe ? "-probe" : "");
    std::string json = "{\"arch\": " + json_string(arch) + ", \"route\": " + json_string(route) +
                       ", \"rounds\": " + std::to_string(rounds) + ", \"boots\": [";
    for (int boot = 0; boot < boots; ++boot) {
        const std::string dir = runs_dir + "/boot" + std::to_string(boot);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        simulator sim(ZUVO_BENCH_SIM, {});
        if (sim.slave().empty())
            give_up("zuvo-sim did not get ready");
        guest_boot how = {.arch = arch,
                          .image = ready.image,
                          .wiring = guest_wiring::gadget_uarts,
                          .slaves = {sim.slave()},
                          .init_words = std::string("zuvo_ports=") + via->port + " " + via->words +
                                        " zuvo_line_pace=" + std::to_string(byte_time_us) +
                                        " zuvo_bench=" + std::to_string(rounds) +
                                        (boot % 2 == 1 ? ":bare" : "") +
                                        (probe ? " zuvo_bench_with=bare-zuvo-test-ppoll" : ""),
                          .dir = dir};
        qemu_run ran = run_qemu(qemu_arguments(ready.qemu, how), dir + "/console.log",
                                std::chrono::seconds(60 + 10 * rounds));
        const std::string trace = sim.finish();
        std::ofstream(dir + "/sim.log") << trace;
        if (!ran.exited)
            give_up("the guest in " + dir + " was still running at its time-out");
        bool done = false;
        std::vector<turn> turns = read_turns(ran.console, done);
        if (!done || turns.size() != static_cast<std::size_t>(2 * rounds))
            give_up("the guest in " + dir + " reported " + std::to_string(turns.size()) + " turns" +
                    (done ? "" : " and never finished"));
        for (std::size_t k = 0; k < turns.size(); ++k) {
            const turn &t = turns[k];
            if (t.status != 0 || t.out != expected_out(*via, static_cast<int>(k)) ||
                t.err != expected_err(*via))
                give_up("turn " + std::to_string(k) + " (" + t.program + ") in " + dir +
                        " ran otherwise: status " + std::to_string(t.status) + ", stderr " +
                        json_string(t.err));
        }
        read_far_end(trace, turns);
        json += (boot ? ",\n" : "\n") + json_of(turns, ran.seconds);
        std::fprintf(stderr, "zuvo_guest_bench: %s %s boot %d: QEMU ran %.1f s\n", arch.c_str(),
                     route.c_str(), boot, ran.seconds);
    }
    json += "]}\n";
    std::ofstream(out_path) << json;
    return 0;
}
