// Errors as values for the configuration module.
#pragma once

#include <optional>
#include <string>

namespace qz::config {

// No value on success, else the message that explains the failure.
using Error = std::optional<std::string>;

}  // namespace qz::config
