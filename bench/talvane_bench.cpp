// Figures of the driver and the emulated module: port accesses, 10 ms waits and wall time of
// one full-block exchange and of a clean reset (driver core on the in-memory card), then a
// whole customization-sized sequence through the shipped libtalvane.so. Every row says "ok" or
// "FAILED"; the program exits 1 when a row failed. --short times fewer exchanges.
//
//   build/default/bin/talvane_bench [--short]
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "driver/driver.h"
#include "emulator/card.h"
#include "emulator/emulator_backend.h"

namespace {

using bench::Ms;

using Clock = std::chrono::steady_clock;
using Order = uint8_t (*)(uint8_t*, uint32_t*);
using Init = uint8_t (*)(uint32_t, uint32_t*);

std::vector<uint8_t> Block(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f{0x12, 0x01, static_cast<uint8_t>(body.size())};
  f.insert(f.end(), body.begin(), body.end());
  uint8_t lrc = 0;
  for (uint8_t b : f) lrc ^= b;
  f.push_back(lrc);
  return f;
}

std::vector<uint8_t> ImageBlock(uint8_t position, const uint8_t* data, size_t n) {
  std::vector<uint8_t> body{0x80, 0xFF, 0x00, position, static_cast<uint8_t>(n)};
  body.insert(body.end(), data, data + n);
  return Block(body);
}

bool Exchange(Order order, const std::vector<uint8_t>& request) {
  uint8_t buffer[512] = {};
  std::copy(request.begin(), request.end(), buffer);
  uint32_t length = static_cast<uint32_t>(request.size());
  return order(buffer, &length) == 0 && buffer[3] == 0x90;
}

// Reset, read identity, write identity, then the image in 119-byte blocks. *after_reset is set
// once the reset has succeeded.
bool Customize(Init init, Order order, const std::vector<uint8_t>& image,
               Clock::time_point* after_reset) {
  uint32_t agreed = 0;
  if (init(128, &agreed) != 0 || agreed != 128) return false;
  *after_reset = Clock::now();
  Exchange(order, Block({0x80, 0x60, 0, 0, 0}));
  const std::vector<uint8_t> record{0x01, 0x09, 'D', 'V', '1', '2', '9', '9', '2', '5', '7'};
  std::vector<uint8_t> body{0x80, 0x50, 0, 0, 12, 12};
  body.insert(body.end(), record.begin(), record.end());
  if (!Exchange(order, Block(body))) return false;
  size_t pos = 0;
  if (!Exchange(order, ImageBlock(0x01, image.data(), 119))) return false;
  pos = 119;
  while (image.size() - pos >= 119) {
    if (!Exchange(order, ImageBlock(0x00, image.data() + pos, 119))) return false;
    pos += 119;
  }
  return Exchange(order, ImageBlock(0x02, image.data() + pos, image.size() - pos));
}

const char* Verdict(bool ok) { return ok ? "ok" : "FAILED"; }

// A blank module on an adapter of its own: one state file per row, so that no two rows (nor the
// core and the library, two drivers in one process) ever claim the same adapter.
std::string NewAdapter(const std::filesystem::path& dir, const std::string& name) {
  const std::string path = (dir / (name + ".state")).string();
  std::ofstream(path) << "base = 0x340\nbuffer_size = 1024\n";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const bool short_mode = argc == 2 && std::strcmp(argv[1], "--short") == 0;
  if (argc > 1 && !short_mode) {
    std::fprintf(stderr, "usage: talvane_bench [--short]\n");
    return 2;
  }
  std::string folder = (fs::temp_directory_path() / "talvane-bench.XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    std::fprintf(stderr, "talvane_bench: cannot create a folder under %s\n",
                 fs::temp_directory_path().c_str());
    return 1;
  }
  const fs::path dir = folder;
  // The adapter locks go to a private folder unless the caller names one.
  const char* locks = std::getenv("TALVANE_LOCK_DIR");
  if (locks == nullptr || locks[0] == '\0') {
    fs::create_directory(dir / "locks");
    setenv("TALVANE_LOCK_DIR", (dir / "locks").c_str(), 1);
  }
  bool all_ok = true;

  // 1. The driver core on the in-memory card.
  emulator::AttachEmulatedAdapter(NewAdapter(dir, "core").c_str());
  emulator::AdapterCard& card = emulator::AttachedCard();
  auto accesses = [&] { return card.port_reads() + card.port_writes(); };
  uint32_t agreed = 0;
  uint64_t a0 = accesses(), w0 = talvane::WaitCount();
  auto t0 = Clock::now();
  const bool reset_ok = talvane::InitModule(128, &agreed) == 0 && agreed == 128;
  auto reset_time = Clock::now() - t0;
  all_ok &= reset_ok;
  std::printf("clean reset:            %s, %llu port accesses, %llu waits of 10 ms, %.2f ms\n",
              Verdict(reset_ok), static_cast<unsigned long long>(accesses() - a0),
              static_cast<unsigned long long>(talvane::WaitCount() - w0), Ms(reset_time));

  std::vector<uint8_t> data(119, 0x5A);
  const auto block = ImageBlock(0x01, data.data(), 119);  // 128 bytes; the reply is 6 bytes
  a0 = accesses();
  w0 = talvane::WaitCount();
  bool block_ok = Exchange(&talvane::OrderModule, block);
  const uint64_t per_block = accesses() - a0;
  const uint64_t block_waits = talvane::WaitCount() - w0;
  const int repeats = short_mode ? 2000 : 20000;
  t0 = Clock::now();
  for (int i = 0; i < repeats; ++i) block_ok &= Exchange(&talvane::OrderModule, block);
  const double block_us = Ms(Clock::now() - t0) * 1000.0 / repeats;
  all_ok &= block_ok;
  std::printf(
      "full-block exchange:    %s, %llu port accesses (128-byte request, 6-byte reply), "
      "%llu waits, %.2f us (%d exchanges)\n",
      Verdict(block_ok), static_cast<unsigned long long>(per_block),
      static_cast<unsigned long long>(block_waits), block_us, repeats);

  // 2. A whole customization through the shipped library.
  void* lib = dlopen(TALVANE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", TALVANE_LIBRARY, dlerror());
    fs::remove_all(dir);
    return 1;
  }
  auto init = reinterpret_cast<Init>(dlsym(lib, "Init_Module"));
  auto order = reinterpret_cast<Order>(dlsym(lib, "Order_Module"));
  if (init == nullptr || order == nullptr) {
    std::fprintf(stderr, "%s lacks Init_Module or Order_Module\n", TALVANE_LIBRARY);
    dlclose(lib);
    fs::remove_all(dir);
    return 1;
  }
  for (size_t size : {size_t{166600}, size_t{1} << 20}) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
    const std::string name = std::to_string(size);
    // Counts from the same sequence on the core (the code the library is built from).
    emulator::AttachEmulatedAdapter(NewAdapter(dir, "core-" + name).c_str());
    a0 = accesses();
    w0 = talvane::WaitCount();
    Clock::time_point after_reset;
    const bool counted =
        Customize(&talvane::InitModule, &talvane::OrderModule, image, &after_reset);
    const uint64_t total_accesses = accesses() - a0;
    const uint64_t waits = talvane::WaitCount() - w0;
    // Timed through the library, on a blank module of its own.
    setenv("TALVANE_ADAPTER", ("emulator:" + NewAdapter(dir, "library-" + name)).c_str(), 1);
    t0 = Clock::now();
    after_reset = t0;
    const bool ok = Customize(init, order, image, &after_reset);
    const auto end = Clock::now();
    all_ok &= ok && counted;
    const double ms = Ms(end - t0);
    const double after_reset_ms = Ms(end - after_reset);
    std::printf(
        "customization, %7zu-byte image: %s, %llu port accesses, %llu waits of 10 ms, "
        "%.1f ms wall; identity and image %.1f ms (%.1f ms per MiB of image)\n",
        size, Verdict(ok && counted), static_cast<unsigned long long>(total_accesses),
        static_cast<unsigned long long>(waits), ms, after_reset_ms,
        after_reset_ms * 1048576.0 / static_cast<double>(size));
  }
  dlclose(lib);
  fs::remove_all(dir);
  if (!all_ok) std::printf("talvane_bench: a row FAILED\n");
  return all_ok ? 0 : 1;
}
