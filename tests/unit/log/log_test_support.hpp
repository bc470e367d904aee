// Shared pieces of the logger tests: a capturing sink and a fixture that restores logger state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quaywire/log/log.hpp"

namespace quaywire::testing {

// Every write a sink received, in order.
struct Capture {
  std::mutex mutex;
  std::vector<std::string> writes;  // guarded by mutex

  StreamHandler::Sink sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex);
      writes.emplace_back(text);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::move(writes);
  }
};

// Puts back the handlers and levels of the "quaywire" and root loggers, the stderr sink and TZ.
class LoggerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_quaywire_ = logger().handlers();
    saved_root_ = Logger::get("").handlers();
    quaywire_level_ = logger().level();
    root_level_ = Logger::get("").level();
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // Central European time: 2024-05-06 05:08:09 UTC is 07:08:09 local (summer time).
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    restore(logger(), saved_quaywire_);
    restore(Logger::get(""), saved_root_);
    logger().set_level(quaywire_level_);
    Logger::get("").set_level(root_level_);
    set_stderr_sink(nullptr);
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // 2024-05-06 07:08:09 in the test's time zone.
  static std::chrono::system_clock::time_point may_6th() {
    using namespace std::chrono;
    return sys_days{year{2024} / May / 6} + hours{5} + minutes{8} + seconds{9};
  }

  static Record record(LogLevel level, std::string msg, std::vector<LogArg> args = {},
                       std::exception_ptr error = nullptr) {
    Record r;
    r.name = "quaywire";
    r.levelno = level;
    r.msg = std::move(msg);
    r.args = std::move(args);
    r.created = may_6th();
    r.process = 4242;
    r.exc_info = std::move(error);
    return r;
  }

 private:
  static void restore(Logger& l, const std::vector<std::shared_ptr<Handler>>& saved) {
    for (const auto& h : l.handlers()) l.remove_handler(h);
    for (const auto& h : saved) l.add_handler(h);
  }

  std::vector<std::shared_ptr<Handler>> saved_quaywire_, saved_root_;
  LogLevel quaywire_level_{}, root_level_{};
  std::optional<std::string> saved_tz_;
};

}  // namespace quaywire::testing
