// Small helpers shared by the test executables.
#pragma once

#include <string>

namespace qz::testing {

// A fresh directory under $TMPDIR (or /tmp), removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Directory of bundled test data (data/ at the top of the source tree).
std::string DataDir();

}  // namespace qz::testing
