// A fresh directory per test, below $TMPDIR (or /tmp), removed with everything in it.
#ifndef ORVEL_TESTS_SUPPORT_TEMP_DIR_H
#define ORVEL_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace orvel {
namespace testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path_;
};

}  // namespace testing
}  // namespace orvel

#endif
