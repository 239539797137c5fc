// This machine's own package state, which the package tier must leave as it
// found it, and what tells that another package run changes it meanwhile (a
// change then could not be told from one the tier made).
//
//   machine_now()                 dpkg's status file, its info folder and
//                                 /usr, each entry with what shows a change
//   same_state(before, after)     whether nothing of them changed
//   differences(before, after)    the first few entries changed, gone or new
//   dpkg_unsettled()              why the state may change or be half made
//                                 now: a lock held, an interrupted run; ""
//                                 when settled
//   lock_watch                    looks at dpkg's locks while it lives;
//                                 seen() ends it: the first holder, or ""
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

struct machine_state {
    std::string dpkg_status;
    std::map<std::string, std::string> dpkg_info;
    std::map<std::string, std::string> usr;
};

machine_state machine_now();
bool same_state(const machine_state &before, const machine_state &after);
std::string differences(const std::map<std::string, std::string> &before,
                        const std::map<std::string, std::string> &after);
std::string dpkg_unsettled();

class lock_watch
{
  public:
    lock_watch();
    ~lock_watch();
    lock_watch(const lock_watch &) = delete;
    lock_watch &operator=(const lock_watch &) = delete;

    std::string seen();

  private:
    void end();
    void watch();

    std::atomic<bool> stop{false};
    std::string first_seen;
    std::thread watcher;
};
