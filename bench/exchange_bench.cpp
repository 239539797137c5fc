// One query exchange through the link (swrite, then read_bytes of one byte)
// beside the same exchange made with bare write(2) and read(2), both against
// a device that answers at once: a thread on the master side of a pty. The
// line costs nothing here, so what is left is the pty round trip and
// whatever the link adds to it.
#include "device/protocol.h"
#include "serial/link.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstring>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace
{

// What the instant device answers to every query, and the byte that tells it
// to stop; neither is part of the wire protocol.
constexpr unsigned char instant_reply = 'x';
constexpr unsigned char stop_request = 0xff;

// A pty whose slave has the link's working settings and whose master answers
// each byte with one reply byte, as fast as the kernel lets it.
class instant_device
{
  public:
    instant_device()
    {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        fd = slave_;
        setup_port();
        thread_ = std::thread([this] { serve(); });
    }

    ~instant_device()
    {
        (void)!write(slave_, &stop_request, 1);
        thread_.join();
        close(master_);
        close(slave_);
    }

    instant_device(const instant_device &) = delete;
    instant_device &operator=(const instant_device &) = delete;

    int port() const
    {
        return slave_;
    }

  private:
    void serve()
    {
        unsigned char received[64];
        for (;;) {
            ssize_t n = read(master_, received, sizeof received);
            if (n <= 0)
                return;
            for (ssize_t i = 0; i < n; ++i) {
                if (received[i] == stop_request)
                    return;
                (void)!write(master_, &instant_reply, 1);
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::thread thread_;
};

void link_exchange(benchmark::State &state)
{
    instant_device device;
    unsigned char reply = 0;
    for (auto _ : state) {
        (void)swrite(static_cast<char>(query_request));
        (void)read_bytes(query_reply_length, &reply);
        benchmark::DoNotOptimize(reply);
    }
    if (reply != instant_reply)
        state.SkipWithError("the link's exchange brought the wrong reply");
}

void bare_exchange(benchmark::State &state)
{
    instant_device device;
    const int port = device.port();
    const char request = static_cast<char>(query_request);
    unsigned char reply = 0;
    for (auto _ : state) {
        (void)!write(port, &request, 1);
        (void)!read(port, &reply, query_reply_length);
        benchmark::DoNotOptimize(reply);
    }
    if (reply != instant_reply)
        state.SkipWithError("the bare exchange brought the wrong reply");
}

// How many paired rounds, unless --rounds=N says otherwise.
constexpr int default_rounds = 30;

int rounds_asked(int argc, char **argv)
{
    constexpr std::string_view flag = "--rounds=";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with(flag))
            return std::stoi(std::string(arg.substr(flag.size())));
    }
    return default_rounds;
}

} // namespace

// The two exchanges run in pairs, one round after the other, the one going
// first taking turns: a ratio is taken within a round, where both saw the same
// machine. Real time, since the exchange waits on the other thread and the
// wait is the cost.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    const int rounds = rounds_asked(argc, argv);
    for (int round = 0; round < rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        auto link = [&] {
            benchmark::RegisterBenchmark(("link_exchange" + suffix).c_str(), link_exchange)
                ->UseRealTime();
        };
        auto bare = [&] {
            benchmark::RegisterBenchmark(("bare_exchange" + suffix).c_str(), bare_exchange)
                ->UseRealTime();
        };
        if (round % 2 == 0) {
            link();
            bare();
        } else {
            bare();
            link();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
