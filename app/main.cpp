// zuvo-test: find the ZUVO device, identify it, drive it with the query
// exchanges and print every reply. Arguments are ignored.
#include "app/process.h"
#include "app/query_run.h"
#include "device/discovery.h"

int main()
{
    if (!keep_standard_streams_open())
        return exit_streams_unheld;
    print_line_by_line();
    restore_port_on_signals();
    return check_report(test_zuvo(open_zuvo()));
}
