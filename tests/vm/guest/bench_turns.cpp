// bench-turns: two programs' whole runs taking turns in one guest, for the
// guest benchmark (bench/guest_bench.cpp). The guest's uptime counts in
// hundredths of a second, too coarse for runs of half a second compared
// within a few per cent, so each run is timed here on the monotonic clock,
// with the CPU time wait4 gives.
//
//   bench-turns ROUNDS FIRST SECOND
//
// Round R runs both, FIRST first in even rounds and SECOND first in odd
// ones, so neither always comes after the other. Turn K's standard output
// and error go to /tmp/turn-K.out and /tmp/turn-K.err; standard output gets
// one line per turn, "K PROGRAM WALL USER SYSTEM STATUS" (seconds; the exit
// status, or 128 + the signal that ended it). A pause outside the timed part
// parts the turns, so the last run's port has settled and the far end's
// trace shows where each run begins.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

double seconds_of(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double now()
{
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The program as the init's shell would start it: the console as standard
// input, nothing else open but its two output files.
void run_turn(int turn, const char *program)
{
    const std::string stem = "/tmp/turn-" + std::to_string(turn);
    const double started = now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("bench-turns: fork");
        std::exit(1);
    }
    if (child == 0) {
        const int out = open((stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        (void)close(out);
        (void)close(err);
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage used = {};
    if (wait4(child, &status, 0, &used) != child) {
        std::perror("bench-turns: wait4");
        std::exit(1);
    }
    const double wall = now() - started;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%d %s %.6f %.6f %.6f %d\n", turn, program, wall, seconds_of(used.ru_utime),
                seconds_of(used.ru_stime), code);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: bench-turns ROUNDS FIRST SECOND\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const timespec pause = {.tv_sec = 0, .tv_nsec = 100'000'000};
    int turn = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool swapped = round % 2 == 1;
        for (const char *program : {swapped ? argv[3] : argv[2], swapped ? argv[2] : argv[3]}) {
            (void)nanosleep(&pause, nullptr);
            run_turn(turn++, program);
        }
    }
    return 0;
}
