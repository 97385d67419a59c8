// The emulated module's own files (the state file and the saved image) through the file layer:
// the driver linked statically, so that the layer's hooks and the library's notices are this
// process's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Talvane.h"
#include "driver/notice.h"
#include "emulator/emulator_backend.h"
#include "files/files.h"
#include "tests/test_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_notices;
void Collect(const char* line) { g_notices.push_back(line); }

// What the hooks saw, in order: "rename NAME" for a rename onto NAME, "fsync folder" for an
// fsync of the folder g_folder.
std::vector<std::string> g_events;
ino_t g_folder = 0;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<uint8_t> Block(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f{0x12, 0x01, static_cast<uint8_t>(body.size())};
  f.insert(f.end(), body.begin(), body.end());
  uint8_t lrc = 0;
  for (uint8_t b : f) lrc ^= b;
  f.push_back(lrc);
  return f;
}

std::vector<uint8_t> WriteIdentityRequest(const std::vector<uint8_t>& record) {
  std::vector<uint8_t> body{0x80,
                            0x50,
                            0,
                            0,
                            static_cast<uint8_t>(record.size() + 1),
                            static_cast<uint8_t>(record.size() + 1)};
  body.insert(body.end(), record.begin(), record.end());
  return Block(body);
}

std::vector<uint8_t> ImageBlock(uint8_t position, const uint8_t* data, size_t n) {
  std::vector<uint8_t> body{0x80, 0xFF, 0x00, position, static_cast<uint8_t>(n)};
  body.insert(body.end(), data, data + n);
  return Block(body);
}

uint8_t Exchange(const std::vector<uint8_t>& request) {
  std::vector<uint8_t> buffer(512, 0);
  std::copy(request.begin(), request.end(), buffer.begin());
  uint32_t length = static_cast<uint32_t>(request.size());
  return Order_Module(buffer.data(), &length);
}

// The two write-backs of the module: its identity into the state file, a whole image into
// STATE.image (and then its figures into the state file).
enum class WriteBack { kIdentity, kImage };

bool Perform(WriteBack what) {
  if (what == WriteBack::kIdentity) {
    return Exchange(WriteIdentityRequest({0x01, 0x02, 'D', 'V'})) == 0;
  }
  const uint8_t data[3] = {1, 2, 3};
  return Exchange(ImageBlock(0x01, data, 3)) == 0 && Exchange(ImageBlock(0x02, data, 3)) == 0;
}

class EmulatorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("talvane-emu-files-");
    state_ = dir_ / "module.state";
    setenv("TALVANE_ADAPTER", ("emulator:" + state_.string()).c_str(), 1);
    g_notices.clear();
    g_events.clear();
    talvane::SetNoticeSink(&Collect);
  }
  void TearDown() override {
    emulator::SetFileAccess(emulator::FileAccess::kReadWrite);
    files::ResetFileOps();
    talvane::SetNoticeSink(nullptr);
    unsetenv("TALVANE_ADAPTER");
    fs::remove_all(dir_);
  }
  void Init() {
    uint32_t agreed = 0;
    ASSERT_EQ(Init_Module(128, &agreed), 0);
  }
  std::string Notices() const {
    std::string all;
    for (const std::string& n : g_notices) all += n + "\n";
    return all;
  }
  fs::path dir_, state_;
};

// Every write-back is made durable: the folder is synced after the rename that put the new
// file in place.
TEST_F(EmulatorFiles, TheFolderIsSyncedAfterEachWriteBack) {
  struct Case {
    WriteBack what;
    fs::path file;
  };
  std::ofstream(state_) << "clock = virtual\n";
  const Case cases[] = {{WriteBack::kIdentity, state_},
                        {WriteBack::kImage, state_.string() + ".image"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    Init();
    struct stat folder {};
    ASSERT_EQ(::stat(dir_.c_str(), &folder), 0);
    g_folder = folder.st_ino;
    g_events.clear();
    files::Files().rename = [](const char* from, const char* to) {
      g_events.push_back(std::string("rename ") + to);
      return ::rename(from, to);
    };
    files::Files().fsync = [](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == g_folder) {
        g_events.push_back("fsync folder");
      }
      return ::fsync(fd);
    };
    ASSERT_TRUE(Perform(c.what));
    files::ResetFileOps();
    const auto renamed = std::find(g_events.begin(), g_events.end(), "rename " + c.file.string());
    ASSERT_NE(renamed, g_events.end()) << ::testing::PrintToString(g_events);
    ASSERT_NE(renamed + 1, g_events.end()) << ::testing::PrintToString(g_events);
    EXPECT_EQ(*(renamed + 1), "fsync folder") << ::testing::PrintToString(g_events);
    EXPECT_EQ(Notices(), "");
  }
}

// A link at the state file's name is read through, as a link is for reading, but the module
// never writes through it: the write-back is refused as the file layer refuses it, said, and
// the link's target keeps its content.
TEST_F(EmulatorFiles, ALinkAtTheStateFileIsNeverWrittenThrough) {
  const fs::path real = dir_ / "real.state";
  std::ofstream(real) << "clock = virtual\n";
  fs::create_symlink(real, state_);
  Init();
  ASSERT_TRUE(Perform(WriteBack::kIdentity));
  EXPECT_EQ(ReadText(real), "clock = virtual\n");
  EXPECT_TRUE(fs::is_symlink(state_));
  EXPECT_EQ(Notices(), "emulator: " + state_.string() +
                           ": cannot write the state file back (a link stands at its name, not "
                           "followed)\n");
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// A failing step of a write-back (made to fail through the file layer's hooks) is said with
// its reason, never lost; before the rename the file keeps its old content, after it the new
// content stands but is said not to be durable.
TEST_F(EmulatorFiles, AFailingStepOfAWriteBackIsSaid) {
  struct Case {
    const char* name;
    WriteBack what;
    void (*inject)();
    std::string said;  // after "emulator: FILE: "
    bool written;
  };
  const std::string state = state_.string(), image = state_.string() + ".image";
  const Case cases[] = {
      {"write", WriteBack::kIdentity,
       [] {
         files::Files().write = [](int, const void*, size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       },
       "cannot write the state file back (" + std::string(std::strerror(ENOSPC)) + ")", false},
      {"fsync of the file", WriteBack::kIdentity,
       [] {
         files::Files().fsync = [](int) {
           errno = EIO;
           return -1;
         };
       },
       "cannot write the state file back (" + std::string(std::strerror(EIO)) + ")", false},
      {"rename", WriteBack::kIdentity,
       [] {
         files::Files().rename = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       },
       "cannot write the state file back (" + std::string(std::strerror(EXDEV)) + ")", false},
      {"fsync of the folder", WriteBack::kIdentity,
       [] {
         files::Files().fsync = [](int fd) {
           struct stat st {};
           if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
             errno = EIO;
             return -1;
           }
           return ::fsync(fd);
         };
       },
       "cannot write the state file back durably: its folder was not synced (" +
           std::string(std::strerror(EIO)) + ")",
       true},
      {"image write", WriteBack::kImage,
       [] {
         files::Files().write = [](int, const void*, size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       },
       "cannot save the image (" + std::string(std::strerror(ENOSPC)) + ")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(image);
    std::ofstream(state_) << "clock = virtual\n";
    Init();
    g_notices.clear();
    c.inject();
    // The module took the request: a write-back that fails changes no reply.
    EXPECT_TRUE(Perform(c.what));
    files::ResetFileOps();
    const std::string& file = c.what == WriteBack::kImage ? image : state;
    ASSERT_EQ(g_notices.size(), 1u) << Notices();
    EXPECT_EQ(g_notices[0], "emulator: " + file + ": " + c.said);
    if (c.what == WriteBack::kImage) {
      EXPECT_FALSE(fs::exists(image));
    } else {
      EXPECT_EQ(ReadText(state_).find("identity = 01 02 44 56") != std::string::npos, c.written)
          << ReadText(state_);
    }
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

// Opened read-only (as brenvik-tool probe opens it) the module's files are only read: a missing
// state file is an absent adapter and nothing is made; a write-back is said and left undone.
// The station's own way, read-write, still makes a missing state file.
TEST_F(EmulatorFiles, ReadOnlyAccessNeverCreatesNorWritesAFile) {
  struct Case {
    const char* name;
    bool state_file;
    bool write_identity;
    const char* notice;
  };
  const Case cases[] = {
      {"a missing state file", false, false, "no state file (none is made"},
      {"the identity written", true, true, "the state file is not written back"},
      {"a whole image sent", true, false, "the image is not saved"},
  };
  const std::string text = "clock = virtual\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.state_file) std::ofstream(state_) << text;
    g_notices.clear();
    emulator::SetFileAccess(emulator::FileAccess::kReadOnly);
    uint32_t agreed = 0;
    const uint8_t result = Init_Module(128, &agreed);
    if (!c.state_file) {
      EXPECT_NE(result, 0);
      EXPECT_FALSE(fs::exists(state_));
    } else {
      ASSERT_EQ(result, 0) << Notices();
      Perform(c.write_identity ? WriteBack::kIdentity : WriteBack::kImage);
      EXPECT_EQ(ReadText(state_), text);
    }
    EXPECT_FALSE(fs::exists(state_.string() + ".image"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
              c.state_file ? 1 : 0);
    EXPECT_NE(Notices().find(c.notice), std::string::npos) << Notices();
  }
  emulator::SetFileAccess(emulator::FileAccess::kReadWrite);
  fs::remove(state_);
  Init();
  EXPECT_TRUE(fs::exists(state_));
}

}  // namespace
