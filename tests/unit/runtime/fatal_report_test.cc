#include "runtime/fatal_report.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace postern::runtime {
namespace {

// A fault caught on a thread is reported once, as one line naming that thread and what was
// thrown; the thread goes on after it.
TEST(FatalReport, ReportCaughtFaultNamesTheThreadAndWhatWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* report;
  };
  const Case cases[] = {
      {"standard_exception", [] { throw std::runtime_error("disk gone"); }, "fatal: thread 'faulty-1': disk gone\n"},
      {"logic_error", [] { throw std::out_of_range("index 7"); }, "fatal: thread 'faulty-1': index 7\n"},
      {"not_an_exception", [] { throw 42; }, "fatal: thread 'faulty-1': unknown exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool went_on = false;
    ::testing::internal::CaptureStderr();
    std::thread([&] {
      pthread_setname_np(pthread_self(), "faulty-1");
      try {
        c.fail();
      } catch (...) {
        report_caught_fault();
      }
      went_on = true;
    }).join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.report);
    EXPECT_TRUE(went_on);
  }
}

}  // namespace
}  // namespace postern::runtime
