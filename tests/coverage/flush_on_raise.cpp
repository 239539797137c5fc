// Coverage build only. zuvo-test ends on a signal by giving the port back
// and raising the signal again with its default action, which ends the
// process before gcov writes its counts at exit. Linked into zuvo-test with
// --wrap=raise, that raise first writes them, so the e2e rows that end the
// program with a signal count like every other run.
extern "C" {
void __gcov_dump();        // NOLINT(bugprone-reserved-identifier): gcc's own
int __real_raise(int sig); // NOLINT(bugprone-reserved-identifier): the linker's name for raise

int __wrap_raise(int sig) // NOLINT(bugprone-reserved-identifier): the linker looks for this name
{
    __gcov_dump();
    return __real_raise(sig);
}
}
