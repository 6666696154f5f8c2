// Keeps every log line of the capture tests (and still prints it to standard
// error), so tests can check the warnings and notices the capture code logs.
// Installed once before any test runs, because the writer may only be
// replaced while no other task logs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"

namespace qz::testing {

class LogRecorder : public log::LineWriter {
 public:
  static LogRecorder& Get() {
    static LogRecorder* r = new LogRecorder;  // owned by the log module once installed
    return *r;
  }

  void WriteLine(std::string_view line) override {
    (void)!::write(2, line.data(), line.size());
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }

  bool Contains(std::string_view text) {
    std::lock_guard<std::mutex> lk(mu_);
    return containsLocked(text);
  }

  // Waits until a line containing `text` was logged.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return containsLocked(text); });
  }

  // Marks where a test starts: Contains and WaitFor look only at later lines.
  void Mark() {
    std::lock_guard<std::mutex> lk(mu_);
    from_ = lines_.size();
  }

 private:
  bool containsLocked(std::string_view text) const {
    for (std::size_t i = from_; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t from_ = 0;
};

class LogRecorderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log::SetLevel(log::INFO);
    log::SetWriter(std::unique_ptr<log::LineWriter>(&LogRecorder::Get()));
  }
};

inline ::testing::Environment* const kLogRecorderEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogRecorderEnvironment);

}  // namespace qz::testing
