// A fresh folder under /tmp for one test's files: made when the object is,
// removed with whatever the test or its programs left in it when it goes.
//   temporary_folder folder("zuvo-e2e");   folder.path, empty when none could be made
#pragma once

#include <filesystem>
#include <stdlib.h>
#include <string>
#include <system_error>

class temporary_folder
{
  public:
    explicit temporary_folder(const std::string &prefix)
    {
        std::string name = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(name.data()) != nullptr)
            path = name;
    }
    ~temporary_folder()
    {
        // Everything in it, so a file a test forgot to name is no leftover.
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    temporary_folder(const temporary_folder &) = delete;
    temporary_folder &operator=(const temporary_folder &) = delete;

    std::string path;
};
