// Discovery over a list of candidate paths: table order, first good one wins.
#include "device/discovery.h"
#include "serial/link.h"
#include "tests/unit/pty_device.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace
{

TEST(discovery, first_answering_candidate_wins_and_later_ones_are_never_opened)
{
    pty_pair rejecting, good, later;
    for (pty_pair *pty : {&rejecting, &good, &later})
        put_former_settings(pty->slave);
    fake_device rejecting_device(rejecting, {.identify_reply = "d"});
    fake_device good_device(good, {});
    fake_device later_device(later, {});
    open_watch later_opens(later.slave_path);
    ASSERT_TRUE(later_opens.watching());

    const std::string missing = "/nonexistent/ttyUSB0";
    const char *paths[] = {missing.c_str(), rejecting.slave_path.c_str(), good.slave_path.c_str(),
                           later.slave_path.c_str()};
    int found = -2;
    captured_output output = capture_output([&] { found = open_zuvo_among(paths); });

    EXPECT_GE(found, 0);
    EXPECT_EQ(found, fd);
    EXPECT_EQ(output.out, printed::opened(rejecting.slave_path) + printed::opened(good.slave_path));
    EXPECT_EQ(output.err,
              printed::error_opening(missing) + printed::response('d') + printed::found("zu123"));
    EXPECT_EQ(rejecting_device.received(), requests::identification);
    EXPECT_EQ(good_device.received(), requests::identification);
    EXPECT_EQ(later_device.received(), "");
    EXPECT_FALSE(later_opens.opened()) << "a candidate after the found one was opened";
    EXPECT_TRUE(same_settings(later.settings(), former_settings()));
    close(found);
}

TEST(discovery, no_candidate_reports_every_path_in_order)
{
    const char *paths[] = {"/nonexistent/ttyUSB0", "/nonexistent/ttyUSB1", "/nonexistent/ttyACM0",
                           "/nonexistent/ttyACM1"};
    int found = 0;
    captured_output output = capture_output([&] { found = open_zuvo_among(paths); });
    EXPECT_EQ(found, -1);
    EXPECT_EQ(output.out, "");
    std::string every_path;
    for (const char *path : paths)
        every_path += printed::error_opening(path);
    EXPECT_EQ(output.err, every_path);
}

} // namespace
