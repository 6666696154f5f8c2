// Collects the log lines written while it exists, for tests that check what
// start-up logs. Lines still go to standard error afterwards.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace qz::testing {

class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<Store>()) {
    log::SetWriter(std::make_unique<Writer>(lines_));
  }
  ~LogCapture() { log::SetWriter(log::NewFdWriter(2)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(lines_->mu);
    return lines_->v;
  }
  // Lines that contain `text`.
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  // Every line, for failure messages.
  std::string Text() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<std::string> v;
  };
  class Writer : public log::LineWriter {
   public:
    explicit Writer(std::shared_ptr<Store> l) : lines_(std::move(l)) {}
    void WriteLine(std::string_view line) override {
      (void)!::write(2, line.data(), line.size());
      std::lock_guard<std::mutex> lk(lines_->mu);
      lines_->v.emplace_back(line);
    }

   private:
    std::shared_ptr<Store> lines_;
  };
  std::shared_ptr<Store> lines_;
};

}  // namespace qz::testing
