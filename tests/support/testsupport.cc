#include "support/testsupport.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qz::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qztest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string DataDir() { return std::string(QZ_SOURCE_DIR) + "/data"; }

}  // namespace qz::testing
