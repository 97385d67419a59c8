// Every test process owns its adapter lock folder: a fresh private folder under the temporary
// folder, named by TALVANE_LOCK_DIR for this process and every process it starts, and removed
// when the tests end. A test program started by another test uses the folder of the test that
// started it, so that the two meet on the same locks. Linked into every test program that
// drives an adapter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class LockDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* owner = std::getenv("TALVANE_TEST_LOCK_OWNER");
    const char* dir = std::getenv("TALVANE_LOCK_DIR");
    if (owner != nullptr && dir != nullptr && std::atol(owner) != static_cast<long>(getpid())) {
      return;  // started by a test: its folder
    }
    std::string name =
        (std::filesystem::temp_directory_path() / "talvane-test-locks.XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr) << "no private lock folder under " << name;
    dir_ = name;
    setenv("TALVANE_LOCK_DIR", dir_.c_str(), 1);
    setenv("TALVANE_TEST_LOCK_OWNER", std::to_string(getpid()).c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    unsetenv("TALVANE_LOCK_DIR");
    unsetenv("TALVANE_TEST_LOCK_OWNER");
  }

 private:
  std::string dir_;
};

::testing::Environment* const kLockDir =
    ::testing::AddGlobalTestEnvironment(new LockDirEnvironment);

}  // namespace
