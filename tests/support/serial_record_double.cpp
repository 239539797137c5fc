// A stand-in for a serial driver's record (TIOCGSERIAL, TIOCSSERIAL), so that
// the low-latency set-up and its give-back can be seen on a pseudo-terminal,
// which has no record of its own. Preloaded into a program (LD_PRELOAD), or
// linked into a test, it answers those two calls for the devices a test
// chose and passes every other call on to the kernel.
//
// The folder named by ZUVO_SERIAL_RECORDS holds, for each chosen device,
// files named after its device number (MAJOR.MINOR, as fstat gives it):
//   MAJOR.MINOR.record   the record, a struct serial_struct as the kernel has
//                        it: what TIOCGSERIAL answers and TIOCSSERIAL replaces.
//                        Its presence is what makes the device chosen
//   MAJOR.MINOR.refuse   'g' refuses TIOCGSERIAL (ENOTTY, as a driver without
//                        a record), 's' refuses TIOCSSERIAL (EPERM); the record
//                        stays as it is
//   MAJOR.MINOR.signal   "N after SIG" or "N before SIG": at this process's
//                        Nth TIOCSSERIAL on the device, kill(2) itself with
//                        signal number SIG right after the record was replaced,
//                        or right before; once, the file is removed first
//   MAJOR.MINOR.log      one line appended per call: "get RECORD", "get
//                        refused", "set RECORD" or "set refused RECORD", with
//                        RECORD as tests/support/serial_record_text.h writes it;
//                        each set follows a line "port exclusive=0x1
//                        cflag=0x8bf": whether the port was in exclusive mode
//                        and the control flags of its settings as it was given
//                        the record, so that the order of a give-back shows
//
// The record lives in its file, not in the process, as a driver's outlives
// the program: a run ended by SIGKILL leaves its change there. Each call is
// whole with every signal blocked, as a system call is; only system calls
// are made, since the programs call these from their signal handlers.
#include "tests/support/serial_record_text.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{

constexpr size_t path_room = 512;

struct path_text {
    char text[path_room];
};

size_t put_text(char *out, size_t at, size_t room, const char *text)
{
    while (*text != '\0' && at + 1 < room)
        out[at++] = *text++;
    out[at] = '\0';
    return at;
}

size_t put_number(char *out, size_t at, size_t room, unsigned long value)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && at + 1 < room)
        out[at++] = digits[--count];
    out[at] = '\0';
    return at;
}

// FOLDER/MAJOR.MINOR.suffix
bool file_of(const char *folder, dev_t device, const char *suffix, path_text &path)
{
    size_t at = put_text(path.text, 0, path_room, folder);
    at = put_text(path.text, at, path_room, "/");
    at = put_number(path.text, at, path_room, major(device));
    at = put_text(path.text, at, path_room, ".");
    at = put_number(path.text, at, path_room, minor(device));
    at = put_text(path.text, at, path_room, ".");
    at = put_text(path.text, at, path_room, suffix);
    return at + 1 < path_room;
}

// A small file's bytes; -1 when there is none.
ssize_t read_small(const path_text &path, void *into, size_t room)
{
    int file = open(path.text, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return -1;
    ssize_t length = pread(file, into, room, 0);
    (void)close(file);
    return length;
}

bool write_record(const path_text &path, const struct serial_struct &record)
{
    int file = open(path.text, O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    bool whole = pwrite(file, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record);
    return close(file) == 0 && whole;
}

void append_to_log(const path_text &path, const char *line, size_t length)
{
    int file = open(path.text, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0)
        return;
    (void)write(file, line, length);
    (void)close(file);
}

void log_call(const path_text &path, const char *what, const struct serial_struct *record)
{
    char line[record_text_room + 32];
    size_t at = put_text(line, 0, sizeof line, what);
    if (record != nullptr) {
        char text[record_text_room];
        (void)record_text(*record, text);
        at = put_text(line, at, sizeof line, " ");
        at = put_text(line, at, sizeof line, text);
    }
    at = put_text(line, at, sizeof line, "\n");
    append_to_log(path, line, at);
}

// The port as the record reaches it: its exclusive mode, and the control
// flags its settings have, from the kernel's own termios record (the four
// flag words come first in it on every architecture this runs on).
void log_port(const path_text &path, int port)
{
    int exclusive = 0;
    if (syscall(SYS_ioctl, port, TIOCGEXCL, &exclusive) != 0)
        exclusive = -1;
    unsigned char settings[64] = {};
    unsigned int control = 0;
    if (syscall(SYS_ioctl, port, TCGETS, settings) == 0)
        std::memcpy(&control, settings + 2 * sizeof control, sizeof control);
    char line[record_text_room];
    size_t at = port_text(exclusive, control, line);
    at = put_text(line, at, sizeof line, "\n");
    append_to_log(path, line, at);
}

bool refuses(const char *folder, dev_t device, char call)
{
    path_text path;
    char text[8] = {};
    if (!file_of(folder, device, "refuse", path))
        return false;
    ssize_t length = read_small(path, text, sizeof text);
    for (ssize_t i = 0; i < length; ++i)
        if (text[i] == call)
            return true;
    return false;
}

// This process's TIOCSSERIAL calls so far, per chosen device.
struct set_count {
    dev_t device;
    int calls;
};
set_count set_counts[16];
int devices_counted = 0;

int count_set(dev_t device)
{
    for (int i = 0; i < devices_counted; ++i)
        if (set_counts[i].device == device)
            return ++set_counts[i].calls;
    if (devices_counted == static_cast<int>(sizeof set_counts / sizeof set_counts[0]))
        return 0;
    set_counts[devices_counted] = {device, 1};
    return set_counts[devices_counted++].calls;
}

// The signal asked for at this set: its number, and whether it comes
// before the record is replaced; 0 when none. Taken once.
int signal_at(const char *folder, dev_t device, int set, bool &before)
{
    path_text path;
    char text[64] = {};
    if (!file_of(folder, device, "signal", path))
        return 0;
    ssize_t length = read_small(path, text, sizeof text - 1);
    if (length <= 0)
        return 0;
    const char *at = text;
    auto number = [&at] {
        while (*at == ' ')
            ++at;
        int value = 0;
        while (*at >= '0' && *at <= '9')
            value = value * 10 + (*at++ - '0');
        return value;
    };
    int nth = number();
    while (*at == ' ')
        ++at;
    before = std::strncmp(at, "before", 6) == 0;
    while (*at != '\0' && *at != ' ')
        ++at;
    int signal_number = number();
    if (nth != set || signal_number <= 0)
        return 0;
    (void)unlink(path.text);
    return signal_number;
}

// Every signal held off while it lives: the double's calls are whole, as a
// system call is, and a signal comes before or after one, never within.
class signals_held
{
  public:
    signals_held()
    {
        sigset_t all;
        sigfillset(&all);
        (void)sigprocmask(SIG_BLOCK, &all, &before_);
    }
    ~signals_held()
    {
        int saved = errno;
        (void)sigprocmask(SIG_SETMASK, &before_, nullptr);
        errno = saved;
    }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

  private:
    sigset_t before_;
};

// The signal a row asks for, sent to this process outside every held part.
void send_own(int signal_number)
{
    int saved = errno;
    (void)kill(getpid(), signal_number);
    errno = saved;
}

// True when the call was the double's, with its result in result.
bool play(int port, unsigned long request, void *argument, int &result)
{
    const char *folder = getenv("ZUVO_SERIAL_RECORDS");
    struct stat found = {};
    if (folder == nullptr || *folder == '\0' || fstat(port, &found) != 0 || !S_ISCHR(found.st_mode))
        return false;
    path_text record_path;
    path_text log_path;
    if (!file_of(folder, found.st_rdev, "record", record_path) ||
        !file_of(folder, found.st_rdev, "log", log_path))
        return false;
    struct serial_struct record = {};
    if (read_small(record_path, &record, sizeof record) != static_cast<ssize_t>(sizeof record))
        return false;

    if (request == TIOCGSERIAL) {
        signals_held held;
        if (refuses(folder, found.st_rdev, 'g')) {
            log_call(log_path, "get refused", nullptr);
            result = -1;
            errno = ENOTTY;
            return true;
        }
        std::memcpy(argument, &record, sizeof record);
        log_call(log_path, "get", &record);
        result = 0;
        return true;
    }

    struct serial_struct given;
    std::memcpy(&given, argument, sizeof given);
    bool before = false;
    int signal_number = 0;
    {
        signals_held held;
        signal_number = signal_at(folder, found.st_rdev, count_set(found.st_rdev), before);
    }
    if (signal_number != 0 && before)
        send_own(signal_number);
    {
        signals_held held;
        log_port(log_path, port);
        if (refuses(folder, found.st_rdev, 's')) {
            log_call(log_path, "set refused", &given);
            result = -1;
            errno = EPERM;
        } else {
            log_call(log_path, "set", &given);
            result = write_record(record_path, given) ? 0 : -1;
            if (result != 0)
                errno = EIO;
        }
    }
    if (signal_number != 0 && !before)
        send_own(signal_number);
    return true;
}

} // namespace

extern "C" int ioctl(int port, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
        int saved = errno;
        int result = 0;
        if (play(port, request, argument, result))
            return result;
        errno = saved;
    }
    return static_cast<int>(syscall(SYS_ioctl, port, request, argument));
}
