// Named tasks and panics.
//
// A task is a thread with a name (visible in ps/top/gdb, first 15 bytes).
// A panic is a Panic exception (or any other exception) escaping a task's
// function: recovery points such as the robust runner or a connection's
// guard catch it; one that reaches the top of a task ends the process
// through the panic handler.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qz::core {

// An unrecoverable error inside a task: a failed internal check, an index out
// of range, a decoder fault. Unwinds to the nearest recovery point.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called with the task name and the exception text when a panic reaches the
// top of a task. The default writes a line to standard error and exits the
// process with status 125.
using PanicHandler = void (*)(const std::string& task, const std::string& what);
void SetPanicHandler(PanicHandler h);

// A joinable task. Destroying a Task that was neither joined nor detached
// detaches it, like a goroutine nobody waits for.
class Task {
 public:
  Task() = default;
  Task(std::string name, std::function<void()> fn);
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  ~Task();

  void Join();
  void Detach();
  bool Joinable() const { return thread_.joinable(); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::thread thread_;
};

// Starts a detached named task.
void Go(std::string name, std::function<void()> fn);

// Names the calling thread.
void SetThreadName(const std::string& name);

}  // namespace qz::core
