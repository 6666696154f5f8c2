// Looking up a task's entry in a check-in registry.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/checkin.h"

namespace qz::testing {

// The entry named `name`; a test failure and an empty entry when there is
// none.
inline api::AgentTaskStatus CheckinEntry(const api::checkin::Registry& reg, const std::string& name) {
  for (const auto& e : reg.Snapshot()) {
    if (e.Name == name) return e;
  }
  ADD_FAILURE() << "no check-in entry for " << name;
  return {};
}

// The status of the entry named `name`, or "" when there is none yet (for
// use in waits).
inline std::string CheckinStatus(const api::checkin::Registry& reg, const std::string& name) {
  for (const auto& e : reg.Snapshot()) {
    if (e.Name == name) return e.Status;
  }
  return "";
}

}  // namespace qz::testing
