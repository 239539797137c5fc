// The cases of a tier run side by side, a few at a time, ahead of the tests
// that judge them; and the listener that starts those gtest chose.
//
//   case_pool pool(count, run)   count cases, case i run by run(i)
//   pool.start(chosen, jobs)     run the chosen cases, jobs at a time
//   pool.record(i)               case i's record, once it ran; a case that was
//                                not chosen ahead is run then and there
//   pool.finish()                the runs under way end; what was not started
//                                is left, since no test waits for it any more
//   start_chosen(pool, by_name, jobs)
//                                a listener that starts the cases whose tests
//                                (by_name: "suite.name" to the case) gtest's
//                                filter and shard chose, before the first runs
#pragma once

#include "tests/inject/case_run.h"
#include "tests/inject/tier_main.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

class case_pool
{
  public:
    case_pool(size_t count, std::function<case_record(size_t)> run)
        : run_(std::move(run)), records_(count)
    {
    }
    ~case_pool()
    {
        finish();
    }
    case_pool(const case_pool &) = delete;
    case_pool &operator=(const case_pool &) = delete;

    void start(const std::vector<size_t> &chosen, int jobs)
    {
        {
            std::lock_guard guard(lock_);
            queue_.assign(chosen.begin(), chosen.end());
        }
        for (int j = 0; j < jobs; ++j)
            workers_.emplace_back([this] { work(); });
    }
    void finish()
    {
        {
            std::lock_guard guard(lock_);
            queue_.clear();
        }
        for (std::thread &worker : workers_)
            if (worker.joinable())
                worker.join();
        workers_.clear();
    }
    const case_record &record(size_t index)
    {
        std::unique_lock guard(lock_);
        if (!records_[index] && std::find(queue_.begin(), queue_.end(), index) == queue_.end() &&
            !running_.contains(index)) {
            guard.unlock();
            case_record record = run_(index);
            guard.lock();
            records_[index] = std::move(record);
        }
        ready_.wait(guard, [&] { return records_[index].has_value(); });
        return *records_[index];
    }

  private:
    void work()
    {
        for (;;) {
            size_t index;
            {
                std::lock_guard guard(lock_);
                if (queue_.empty())
                    return;
                index = queue_.front();
                queue_.pop_front();
                running_.insert(index);
            }
            case_record record = run_(index);
            std::lock_guard guard(lock_);
            records_[index] = std::move(record);
            running_.erase(index);
            ready_.notify_all();
        }
    }

    std::function<case_record(size_t)> run_;
    std::vector<std::optional<case_record>> records_;
    std::deque<size_t> queue_;
    std::set<size_t> running_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<std::thread> workers_;
};

// gtest has applied its filter and shard by the time the program starts.
class start_chosen : public ::testing::EmptyTestEventListener
{
  public:
    start_chosen(case_pool &pool, std::map<std::string, size_t> by_name, int jobs)
        : pool_(pool), by_name_(std::move(by_name)), jobs_(jobs)
    {
    }
    void OnTestProgramStart(const ::testing::UnitTest &unit) override
    {
        pool_.start(chosen_by_gtest(unit, by_name_), jobs_);
    }

  private:
    case_pool &pool_;
    std::map<std::string, size_t> by_name_;
    int jobs_;
};
