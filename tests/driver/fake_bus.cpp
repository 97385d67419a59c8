/*
 * Implements the test support the header declares: a fake millisecond clock that advances by one
 * at each reading, a compact text form of an access log for readable comparisons, per-port
 * counters over the log, and the fixture that attaches the recording bus and clock to the driver.
 * The fixture zeroes g_state on entry and on exit and detaches both, so no test sees another's
 * state.
 */
#include "tests/driver/fake_bus.h"

#include <cstdio>

namespace talvane_test {

namespace {
uint32_t g_now = 0;
}

uint32_t FakeTick() { return g_now++; }
void SetFakeTime(uint32_t ms) { g_now = ms; }

std::string ToString(const std::vector<Access>& log) {
  std::string out;
  char buffer[32];
  for (const Access& a : log) {
    // Each access prints as kind, three hex digits of port and two of value, for example W341:01.
    std::snprintf(buffer, sizeof buffer, "%c%03X:%02X ", a.kind, a.port, a.value);
    out += buffer;
  }
  return out;
}

std::vector<uint8_t> RecordingBus::WritesTo(uint16_t port) const {
  std::vector<uint8_t> out;
  for (const Access& a : log) {
    if (a.kind == 'W' && a.port == port) out.push_back(a.value);
  }
  return out;
}

size_t RecordingBus::ReadsOf(uint16_t port) const {
  size_t n = 0;
  for (const Access& a : log) n += (a.kind == 'R' && a.port == port);
  return n;
}

size_t RecordingBus::Writes() const {
  size_t n = 0;
  for (const Access& a : log) n += (a.kind == 'W');
  return n;
}

DriverFixtureBase::DriverFixtureBase() {
  talvane::g_state = {};
  talvane::AttachBus(&bus_);
  talvane::AttachTick(&FakeTick);
  // WaitCount is read at construction so Waits() reports only this test's waits.
  waits_at_start_ = talvane::WaitCount();
}

DriverFixtureBase::~DriverFixtureBase() {
  talvane::AttachBus(nullptr);
  talvane::AttachTick(nullptr);
  talvane::g_state = {};
}

void DriverFixtureBase::MakeReady(uint16_t base, uint32_t agreed) {
  talvane::g_state.IoBase = base;
  talvane::g_state.ModulePresent = 1;
  talvane::g_state.AgreedSize = agreed;
}

}  // namespace talvane_test
