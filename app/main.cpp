// zuvo-test: find the ZUVO device, identify it, drive it with the query
// exchanges and print every reply. Arguments are ignored.
#include "app/process.h"
#include "app/query_run.h"
#include "device/discovery.h"
#include "serial/hold/ending_signals.h"
#include "serial/link.h"

int main()
{
    if (!keep_standard_streams_open())
        return exit_streams_unheld;
    print_line_by_line();
    // A failed catch leaves that signal's default: the run goes on, and only
    // that signal would end it without the port given back.
    (void)catch_ending_signals(give_port_back_now);
    return check_report(test_zuvo(open_zuvo()));
}
