// zuvo-test: find the ZUVO device, identify it, drive it with the query
// exchanges and print every reply. Arguments are ignored.
#include "app/test_run.h"
#include "device/discovery.h"

int main()
{
    return test_zuvo(open_zuvo());
}
