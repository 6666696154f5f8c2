/*
 * Runs functions on named threads and hands an exception that would leave such a function to one
 * process-wide handler. Constructing a Task starts its thread at once, and the function runs
 * inside runGuarded, which names the thread first. The handler is held in an atomic, so it can be
 * replaced while tasks run.
 */
#include "core/task.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace qz::core {

namespace {

void defaultPanicHandler(const std::string& task, const std::string& what) {
  std::fprintf(stderr, "panic in task %s: %s\n", task.c_str(), what.c_str());
  std::fflush(stderr);
  std::_Exit(125);
}

std::atomic<PanicHandler> g_panic_handler{defaultPanicHandler};

void runGuarded(const std::string& name, const std::function<void()>& fn) {
  SetThreadName(name);
  try {
    fn();
  } catch (const std::exception& e) {
    g_panic_handler.load()(name, e.what());
  } catch (...) {
    g_panic_handler.load()(name, "unknown exception");
  }
}

}  // namespace

void SetPanicHandler(PanicHandler h) { g_panic_handler.store(h ? h : defaultPanicHandler); }

void SetThreadName(const std::string& name) {
  std::string shortName = name.substr(0, 15);  // the kernel's limit
  pthread_setname_np(pthread_self(), shortName.c_str());
}

// The thread captures its own copy of the name, so the Task may be moved or destroyed while the
// function still runs.
Task::Task(std::string name, std::function<void()> fn)
    : name_(std::move(name)), thread_([n = name_, f = std::move(fn)] { runGuarded(n, f); }) {}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would call std::terminate.
    if (thread_.joinable()) thread_.detach();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.detach();
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

void Task::Detach() {
  if (thread_.joinable()) thread_.detach();
}

void Go(std::string name, std::function<void()> fn) { Task(std::move(name), std::move(fn)).Detach(); }

}  // namespace qz::core
