#include "tests/unit/lock_folder.h"

#include "serial/hold/lock_file.h"
#include "tests/support/lock_files.h"
#include "tests/support/temporary_folder.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace
{

class private_lock_folder : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        ASSERT_FALSE(folder_.path.empty()) << "no folder for the test's locks";
        lock_folder = folder_.path.c_str();
    }
    void TearDown() override
    {
        lock_folder = default_lock_folder;
    }

  private:
    temporary_folder folder_{"zuvo-unit-locks"};
};

[[maybe_unused]] const ::testing::Environment *const registered =
    ::testing::AddGlobalTestEnvironment(new private_lock_folder);

} // namespace

std::string lock_path_for(const std::string &port_path)
{
    return lock_path_in(lock_folder, port_path);
}
