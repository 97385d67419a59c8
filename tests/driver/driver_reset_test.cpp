// Probe, reset and buffer-size negotiation against a recording bus.
#include <gtest/gtest.h>

#include <deque>

#include "tests/driver/fake_bus.h"

namespace talvane_test {
namespace {

using talvane::g_state;

// A module at one base as far as the reset sees it: after RS and SR it offers its size; it
// takes the size back with SW and HC; then it becomes free. Each step can be made to stall.
struct ResetModel {
  // Only ports base..base+3 answer; any other port reads 0xFF, which is what the probe finds at
  // the other bases.
  uint16_t base = 0x340;
  // Size bytes offered high byte first: {0x04, 0x00} is 1024 and {0x00, 0x40} is 64, as the size
  // table shows.
  std::vector<uint8_t> size_reply{0x04, 0x00};
  bool offers_size = true;
  bool free_for_size_write = true;
  bool free_after = true;
  // Raises WE only at stage 2 and only after both size bytes have been written back.
  bool write_error_on_size = false;
  // Answered by the MS register before SR.
  uint8_t probe_ms = 0x00;

  int stage = 0;  // 0 before SR, 1 offering, 2 size read, 3 SW cleared
  uint8_t command = 0;
  std::deque<uint8_t> out;
  // Counts data-port writes made during stage 2 only.
  int data_written = 0;

  uint8_t Read(uint16_t port) {
    if (port < base || port > base + 3) return 0xFF;
    switch (port - base) {
      case 0: {
        if (out.empty()) return 0;
        const uint8_t b = out.front();
        out.pop_front();
        // Reading the last offered byte moves to stage 2, where the model waits for the size to be
        // written back.
        if (out.empty()) stage = 2;
        return b;
      }
      case 1: {
        uint8_t s = 0;
        if (stage == 1 && offers_size) s |= 0x80;
        if (stage == 2 && free_for_size_write) s |= 0x40;
        if (stage == 3 && free_after) s |= 0x40;
        if (stage == 2 && write_error_on_size && data_written == 2) s |= 0x02;
        return s;
      }
      case 2:
        // LS announces how many size bytes are offered, not the size itself, so a 1- or 3-byte
        // offer reads 1 or 3 here.
        return stage == 1 ? static_cast<uint8_t>(size_reply.size()) : 0;
      default:
        return stage == 0 ? probe_ms : 0;
    }
  }
  void Write(uint16_t port, uint8_t value) {
    if (port == base + 1) {
      const uint8_t previous = command;
      command = value;
      // RS (0x08) returns the model to stage 0 whatever stage it was in.
      if (value & 0x08) stage = 0;
      // SR (0x04) starts the offer only in a write without RS, so a 0x0C carried over from a
      // failed reset restarts the model without starting the offer.
      if (stage == 0 && !(value & 0x08) && (value & 0x04)) {
        stage = 1;
        out.assign(size_reply.begin(), size_reply.end());
      }
      // Clearing SW (0x02) after the size bytes moves to stage 3, where free_after decides FR.
      if ((previous & 0x02) && !(value & 0x02) && stage == 2) stage = 3;
    }
    if (port == base && stage == 2) ++data_written;
  }
};

class ResetTest : public ::testing::Test, protected DriverFixtureBase {
 protected:
  void Attach(ResetModel* model) {
    bus_.on_read = [model](uint16_t p) { return model->Read(p); };
    bus_.on_write = [model](uint16_t p, uint8_t v) { model->Write(p, v); };
  }
};

TEST_F(ResetTest, ProbeWithNoAdapterReadsFifteenTimesAndWritesNothing) {
  g_state.IoBase = 0x320;  // kept from an earlier run
  uint32_t agreed = 7;
  // No base answers, so InitModule fails with 1 and writes neither IoBase nor the agreed size.
  EXPECT_EQ(talvane::InitModule(128, &agreed), 1);
  // Three reads per base over five bases, 0x300 to 0x380 in steps of 0x20.
  EXPECT_EQ(bus_.log.size(), 15u);
  EXPECT_EQ(bus_.Writes(), 0u);
  EXPECT_EQ(g_state.IoBase, 0x320);
  EXPECT_EQ(g_state.ModulePresent, 0);
  EXPECT_EQ(agreed, 7u);
  // Each base: size LS, size MS, status.
  EXPECT_EQ(bus_.log[0].port, 0x302);
  EXPECT_EQ(bus_.log[1].port, 0x303);
  EXPECT_EQ(bus_.log[2].port, 0x301);
  EXPECT_EQ(bus_.log[14].port, 0x381);
}

TEST_F(ResetTest, ProbeStopsAtTheFirstAcceptedBase) {
  for (uint16_t base : {0x300, 0x320, 0x340, 0x360, 0x380}) {
    // Each base starts from a zeroed driver and an empty log, since the fixture resets only once
    // per test.
    talvane::g_state = {};
    bus_.log.clear();
    ResetModel model;
    model.base = base;
    model.probe_ms = 0xF8;  // only the low three bits count
    Attach(&model);
    uint32_t agreed = 0;
    EXPECT_EQ(talvane::InitModule(128, &agreed), 0) << std::hex << base;
    EXPECT_EQ(g_state.IoBase, base);
    EXPECT_EQ(g_state.ModulePresent, 1);
    EXPECT_EQ(agreed, 128u);
    for (const Access& a : bus_.log) EXPECT_LE(a.port, base + 3) << "read beyond the accepted base";
    size_t probe_reads = 0;
    for (const Access& a : bus_.log) probe_reads += a.port < base;
    // Each base below the card costs its three probe reads: at 0x360 that is 3 × 3 = 9.
    EXPECT_EQ(probe_reads, 3u * ((base - 0x300) / 0x20));
  }
}

// A pinned adapter: only its base is probed, with the same three reads; a card at another base
// is not found, and no port of another base is touched.
TEST_F(ResetTest, PinnedProbeLooksAtItsBaseOnly) {
  struct Case {
    uint16_t card, pinned;
    uint8_t result;
  };
  // A card at the pinned base is found; a card elsewhere gives 1 after only the pinned base's
  // three reads.
  const Case cases[] = {{0x340, 0x340, 0}, {0x300, 0x340, 1}, {0x380, 0x380, 0}, {0x340, 0x300, 1}};
  for (const Case& c : cases) {
    talvane::g_state = {};
    bus_.log.clear();
    ResetModel model;
    model.base = c.card;
    Attach(&model);
    talvane::PinProbe(c.pinned);
    uint32_t agreed = 0;
    EXPECT_EQ(talvane::InitModule(128, &agreed), c.result) << std::hex << c.card << " " << c.pinned;
    for (const Access& a : bus_.log) {
      EXPECT_TRUE(a.port >= c.pinned && a.port <= c.pinned + 3) << std::hex << a.port;
    }
    ASSERT_GE(bus_.log.size(), 3u);
    // The logged value is reused, so only kind and port are compared.
    EXPECT_EQ(bus_.log[0], (Access{'R', static_cast<uint16_t>(c.pinned + 2), bus_.log[0].value}));
    EXPECT_EQ(bus_.log[1].port, c.pinned + 3);
    EXPECT_EQ(bus_.log[2].port, c.pinned + 1);
    if (c.result != 0) {
      EXPECT_EQ(bus_.log.size(), 3u);
    }
  }
  // The fixture's destructor does not call PinProbe, so the pin is lifted here with 0.
  talvane::PinProbe(0);
}

TEST_F(ResetTest, CleanResetWritesTheCommandSequenceWithTheSizeBetween) {
  ResetModel model;
  Attach(&model);
  uint32_t agreed = 0;
  ASSERT_EQ(talvane::InitModule(128, &agreed), 0);
  // RS, clear, SR, clear, then SW, SW with HC, HC cleared, SW cleared; in the model 0x08 resets,
  // 0x04 starts the offer and the final clear of SW makes it free.
  EXPECT_EQ(bus_.WritesTo(0x341),
            (std::vector<uint8_t>{0x08, 0x00, 0x04, 0x00, 0x02, 0x03, 0x02, 0x00}));
  // Between 0x03 and the closing 0x02: size 2 and the two size bytes.
  std::vector<Access> writes;
  for (const Access& a : bus_.log) {
    if (a.kind == 'W') writes.push_back(a);
  }
  // Twelve writes: the eight commands plus LS, MS and the two size bytes.
  ASSERT_EQ(writes.size(), 12u);
  EXPECT_EQ(writes[5], (Access{'W', 0x341, 0x03}));
  EXPECT_EQ(writes[6], (Access{'W', 0x342, 0x02}));
  EXPECT_EQ(writes[7], (Access{'W', 0x343, 0x00}));
  // The agreed 128 goes back high byte first: 0x00 then 0x80.
  EXPECT_EQ(writes[8], (Access{'W', 0x340, 0x00}));
  EXPECT_EQ(writes[9], (Access{'W', 0x340, 0x80}));
  EXPECT_EQ(writes[10], (Access{'W', 0x341, 0x02}));
  EXPECT_EQ(Waits(), 3u);  // one in each polling phase
  // Every command bit is clear after a clean reset.
  EXPECT_EQ(g_state.CommandShadow, 0x00);
}

// offered are the module's size bytes, maximum the caller's limit, agreed the expected smaller of
// the two and written_back the data-port writes.
struct SizeCase {
  std::vector<uint8_t> offered;
  uint32_t maximum;
  uint32_t agreed;
  std::vector<uint8_t> written_back;
};

TEST_F(ResetTest, AgreedSizeTable) {
  // Worked rows: 1024 offered against 128 agrees on 128, 64 offered agrees on 64, and a maximum of
  // 0 agrees on 0 and writes back two zero bytes.
  const SizeCase cases[] = {
      {{0x04, 0x00}, 128, 128, {0x00, 0x80}}, {{0x00, 0x40}, 128, 64, {0x00, 0x40}},
      {{0x00, 0x80}, 128, 128, {0x00, 0x80}}, {{0x01, 0x02}, 0x0102, 0x0102, {0x01, 0x02}},
      {{0x00, 0x05}, 0, 0, {0x00, 0x00}},
  };
  for (const SizeCase& c : cases) {
    talvane::g_state = {};
    bus_.log.clear();
    ResetModel model;
    model.size_reply = c.offered;
    Attach(&model);
    uint32_t agreed = 0;
    ASSERT_EQ(talvane::InitModule(c.maximum, &agreed), 0);
    EXPECT_EQ(agreed, c.agreed);
    EXPECT_EQ(bus_.WritesTo(0x340), c.written_back);
  }
}

// reset_result is ResetModule's return, waits its 10 ms waits, agreed_written whether 128 was
// stored before the stall, and next_first_command the first command of the following reset.
struct StallCase {
  const char* name;
  void (*configure)(ResetModel*);
  uint8_t reset_result;
  uint64_t waits;
  bool agreed_written;
  uint8_t shadow_after;  // CommandShadow left by the failed reset
  uint8_t next_first_command;
};

// Lets gtest print a case by its name.
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class ResetStalls : public ::testing::TestWithParam<StallCase>, protected DriverFixtureBase {};

TEST_P(ResetStalls, GivesUpAfterAThousandAttempts) {
  const StallCase& c = GetParam();
  ResetModel model;
  c.configure(&model);
  bus_.on_read = [&](uint16_t p) { return model.Read(p); };
  bus_.on_write = [&](uint16_t p, uint8_t v) { model.Write(p, v); };
  // Sets the post-probe state directly so ResetModule runs without a probe; AgreedSize stays 0.
  g_state.IoBase = 0x340;
  g_state.ModulePresent = 1;
  uint32_t agreed = 4242;
  EXPECT_EQ(talvane::ResetModule(128, &agreed), c.reset_result);
  EXPECT_EQ(Waits(), c.waits);
  // 4242 is a sentinel that survives unless the agreed size was stored before the stall.
  EXPECT_EQ(agreed, c.agreed_written ? 128u : 4242u);
  EXPECT_EQ(g_state.CommandShadow, c.shadow_after);
  // The next reset carries the bit left set.
  bus_.log.clear();
  // A well-behaved model for the second reset, whose first command shows the leftover bits
  // combined with RS: 0x04 | 0x08 = 0x0C.
  ResetModel fine;
  bus_.on_read = [&](uint16_t p) { return fine.Read(p); };
  bus_.on_write = [&](uint16_t p, uint8_t v) { fine.Write(p, v); };
  EXPECT_EQ(talvane::ResetModule(128, &agreed), 0);
  ASSERT_FALSE(bus_.WritesTo(0x341).empty());
  EXPECT_EQ(bus_.WritesTo(0x341).front(), c.next_first_command);
}

// Waits grow by one per polling phase passed: 1000 when DA never comes, 1001 and 1002 when one or
// two phases pass, and an offer of the wrong length fails after one wait.
INSTANTIATE_TEST_SUITE_P(
    Stall, ResetStalls,
    ::testing::Values(StallCase{"NoSizeOffered", [](ResetModel* m) { m->offers_size = false; }, 5,
                                1000, false, 0x04, 0x0C},
                      StallCase{"NeverFreeForSizeWrite",
                                [](ResetModel* m) { m->free_for_size_write = false; }, 5, 1001,
                                true, 0x02, 0x0A},
                      StallCase{"NeverReady", [](ResetModel* m) { m->free_after = false; }, 5, 1002,
                                true, 0x00, 0x08},
                      StallCase{"SizeReplyOfOneByte", [](ResetModel* m) { m->size_reply = {0x04}; },
                                5, 1, false, 0x04, 0x0C},
                      StallCase{"SizeReplyOfThreeBytes",
                                [](ResetModel* m) {
                                  m->size_reply = {0x00, 0x80, 0x00};
                                },
                                5, 1, false, 0x04, 0x0C}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResetTest, WriteErrorOnTheSizeWriteDoesNotFailTheReset) {
  ResetModel model;
  model.write_error_on_size = true;
  Attach(&model);
  uint32_t agreed = 0;
  // WE after the size write-back is not checked: InitModule still succeeds and agrees on 128.
  EXPECT_EQ(talvane::InitModule(128, &agreed), 0);
  EXPECT_EQ(agreed, 128u);
}

TEST_F(ResetTest, ResetWithoutAnyAcceptedBaseTouchesNoPort) {
  uint32_t agreed = 5;
  // A zeroed state means no accepted base, so the reset returns 1 before any access and leaves
  // agreed alone.
  EXPECT_EQ(talvane::ResetModule(128, &agreed), 1);
  EXPECT_TRUE(bus_.log.empty());
  EXPECT_EQ(agreed, 5u);
}

TEST_F(ResetTest, InitFailsWithOneWhenTheResetFailsAndClearsPresence) {
  ResetModel model;
  model.free_after = false;
  Attach(&model);
  uint32_t agreed = 0;
  // The stall that makes ResetModule return 5 makes InitModule return 1, clearing ModulePresent
  // but keeping the base it found.
  EXPECT_EQ(talvane::InitModule(128, &agreed), 1);
  EXPECT_EQ(g_state.ModulePresent, 0);
  EXPECT_EQ(g_state.IoBase, 0x340);
}

TEST_F(ResetTest, ModuleGoneDuringSizeReadFailsAtTheFirstAttempt) {
  // Status, size LS and size MS all 0xFF once the reset phase has written its commands.
  int writes = 0;
  // Only the number of writes is tracked; the first three are the commands RS, clear and SR.
  bus_.on_write = [&](uint16_t, uint8_t) { ++writes; };
  bus_.on_read = [&](uint16_t port) -> uint8_t {
    // Before those three writes, status and LS read 0x40 and MS 0x00, so no guard sees an absent
    // module.
    if (writes < 3) return port == 0x343 ? 0x00 : 0x40;
    return 0xFF;
  };
  g_state.IoBase = 0x340;
  g_state.ModulePresent = 1;
  uint32_t agreed = 1;
  // Once every register reads 0xFF the guard refuses the first size-phase access, so the reset
  // fails with 5 before any wait.
  EXPECT_EQ(talvane::ResetModule(128, &agreed), 5);
  EXPECT_EQ(Waits(), 0u);
}

}  // namespace
}  // namespace talvane_test
