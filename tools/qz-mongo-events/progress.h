// How far qz-mongo-events has read a file, on standard error, for runs long
// enough that a person would wonder whether it is stuck.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qz::events {

class Progress {
 public:
  enum class Mode {
    kAuto,    // on a terminal, once a file has taken more than a second
    kAlways,  // from the start, one line per report, also off a terminal
    kNever,
  };
  // `events` reads the number of events found so far.
  Progress(Mode mode, std::function<std::uint64_t()> events);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Reading of `path` (shown as `name`) begins; `phase` says which pass.
  void Begin(const std::string& name, const std::string& path, const std::string& phase);
  // The file was read to its end (or the run stopped): a final line when any
  // was shown, and the terminal line cleared.
  void End();

 private:
  void run();
  void show(bool final);

  Mode mode_;
  bool terminal_;
  std::function<std::uint64_t()> events_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool active_ = false;
  bool shown_ = false;
  std::string name_, path_, phase_;
  std::uint64_t size_ = 0, dev_ = 0, ino_ = 0;
  std::chrono::steady_clock::time_point began_{}, shownAt_{};
  std::thread thread_;
};

}  // namespace qz::events
