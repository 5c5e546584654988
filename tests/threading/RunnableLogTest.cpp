// Log records written by and about worker threads. Each test starts the
// console log on the standard error stream, captures it and stops it again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <system_error>

#include "logging/Logging.hpp"
#include "support/Eventually.hpp"
#include "threading/JoinTimeoutException.hpp"
#include "threading/Runnable.hpp"
#include "threading/TestSupport.hpp"

namespace vantrel::threading {
namespace {

using test::Gate;
using test::HookRunnable;
using test::RecordingHandler;
using ::testing::HasSubstr;
using ::testing::Not;

class RunnableLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    started_ = logging::startLogging("vqThreadingTest", "", false);
    logging::setSeverityThreshold(logging::trace);
  }
  void TearDown() override {
    if (!captured_) ::testing::internal::GetCapturedStderr();
    logging::stopLogging();
  }
  std::string captured() {
    logging::stopLogging();
    captured_ = true;
    return ::testing::internal::GetCapturedStderr();
  }
  // The line of the captured log that contains the text; empty when none does.
  static std::string lineWith(const std::string& log, const std::string& text) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }
  bool started_ = false;
  bool captured_ = false;
};

TEST_F(RunnableLog, RecordsOfAWorkerShowItsNameCutTo15Characters) {
  EXPECT_TRUE(started_);
  RecordingHandler handler;
  auto runnable = std::make_shared<HookRunnable>("worker-thread-name-long", handler);
  runnable->onSetup = [](HookRunnable&) { LogRecord(logging::info) << "hello from the worker"; };
  runnable->start();
  ASSERT_TRUE(runnable->setupCalls.waitFor());
  runnable->stop();

  const std::string line = lineWith(captured(), "hello from the worker");
  ASSERT_FALSE(line.empty()) << "the worker's record is missing";
  EXPECT_THAT(line, HasSubstr("/worker-thread-n] "));
  EXPECT_THAT(line, Not(HasSubstr("worker-thread-na")));
}

// Drops the calling thread's right to raise its scheduling class (thread
// capabilities are per thread on Linux) and the process's real-time limit.
void loseRealTimePrivilege() {
  rlimit limit{};
  getrlimit(RLIMIT_RTPRIO, &limit);
  limit.rlim_cur = 0;
  setrlimit(RLIMIT_RTPRIO, &limit);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) == 0) {
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    data[0].permitted &= ~(1u << CAP_SYS_NICE);
    syscall(SYS_capset, &header, data);
  }
}

TEST_F(RunnableLog, RefusedRealTimePriorityIsLoggedAtDebugAndDoesNotRaise) {
  RecordingHandler handler;
  auto runnable = std::make_shared<HookRunnable>("prio-worker", handler);
  std::string direct;
  runnable->onSetup = [&](HookRunnable& self) {
    loseRealTimePrivilege();
    try {
      setPriorityOfCurrentThread(2);
    } catch (const VQException& e) {
      direct = e.what();
    }
    self.setPriority(2);
  };
  runnable->start();
  ASSERT_TRUE(runnable->setupCalls.waitFor());
  runnable->stop();
  EXPECT_TRUE(handler.exceptions().empty());
  EXPECT_EQ(direct, std::system_category().message(EPERM));

  const std::string line = lineWith(captured(), "Failed to change priority of runnable prio-worker");
  EXPECT_THAT(line, HasSubstr("[debug] Failed to change priority of runnable prio-worker: " +
                              std::system_category().message(EPERM)));
}

TEST_F(RunnableLog, DestructionLogsExitingAndAFailedJoinOfChildren) {
  RecordingHandler handler;
  { auto unnamed = std::make_shared<HookRunnable>("", handler); }
  auto release = std::make_shared<Gate>();
  auto child = std::make_shared<HookRunnable>("stuck-child", handler, 20);
  child->onRun = [release](HookRunnable&) { release->waitFor(1, std::chrono::seconds(60)); };
  {
    auto parent = std::make_shared<HookRunnable>("parent", handler, 20);
    parent->addChild(child);  // starts the child; the parent itself never runs
    ASSERT_TRUE(child->runCalls.waitFor());
  }
  // Released, the child ends by itself (the parent's stop asked it to); the
  // stop that follows then has nothing left to wait for, however slow the
  // machine is.
  release->open();
  EXPECT_TRUE(testing::eventually([&] { return !child->isThreadActive(); }));
  child->stop();

  const std::string log = captured();
  EXPECT_THAT(lineWith(log, "Runnable exiting."), HasSubstr("[trace] Runnable exiting."));
  EXPECT_THAT(lineWith(log, "parent failed to join its children."),
              HasSubstr("[debug] parent failed to join its children."));
  EXPECT_THAT(lineWith(log, "parent exiting."), HasSubstr("[trace] parent exiting."));
}

}  // namespace
}  // namespace vantrel::threading
