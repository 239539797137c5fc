// Where the simulator may make its link: never under /dev, however the path
// is spelled, so that it can never touch the machine's real device folder.
#include "sim/path_link.h"

#include <gtest/gtest.h>

namespace
{

TEST(in_device_folder, sees_through_dots_and_relative_paths)
{
    EXPECT_TRUE(in_device_folder("/dev/ttyUSB0"));
    EXPECT_TRUE(in_device_folder("/dev/pts/zuvo"));
    EXPECT_TRUE(in_device_folder("/tmp/../dev/ttyUSB0"));
    EXPECT_TRUE(in_device_folder("/dev/no-such-folder/ttyUSB0"));
    EXPECT_FALSE(in_device_folder("/tmp/zuvo"));
    EXPECT_FALSE(in_device_folder("/tmp/device/ttyUSB0"));
    EXPECT_FALSE(in_device_folder("/devices"));
}

} // namespace
