#include "runtime/fatal_report.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace postern::runtime {
namespace {

// A fault caught on a thread is reported once, as one line naming that thread and what was
// thrown; the thread goes on after it. The process's first thread is "main" in the report, as
// in every other, whatever the program is called.
TEST(FatalReport, ReportCaughtFaultNamesTheThreadAndWhatWasThrown) {
  ASSERT_EQ(::gettid(), ::getpid()) << "the first_thread case needs the process's first thread";
  struct Case {
    const char* name;
    const char* thread;  // null: the process's first thread
    std::function<void()> fail;
    const char* report;
  };
  const Case cases[] = {
      {"standard_exception", "faulty-1", [] { throw std::runtime_error("disk gone"); },
       "fatal: thread 'faulty-1': disk gone\n"},
      {"logic_error", "faulty-1", [] { throw std::out_of_range("index 7"); }, "fatal: thread 'faulty-1': index 7\n"},
      {"not_an_exception", "faulty-1", [] { throw 42; }, "fatal: thread 'faulty-1': unknown exception\n"},
      {"first_thread", nullptr, [] { throw std::runtime_error("disk gone"); }, "fatal: thread 'main': disk gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool went_on = false;
    const auto fail_and_go_on = [&] {
      try {
        c.fail();
      } catch (...) {
        report_caught_fault();
      }
      went_on = true;
    };
    ::testing::internal::CaptureStderr();
    if (c.thread) {
      std::thread([&] {
        pthread_setname_np(pthread_self(), c.thread);
        fail_and_go_on();
      }).join();
    } else {
      fail_and_go_on();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.report);
    EXPECT_TRUE(went_on);
  }
}

}  // namespace
}  // namespace postern::runtime
