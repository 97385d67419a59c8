// The serial rule: a number taken from the settings file's counter and given back, under the
// counter's lock.
#include <climits>
#include <cstdio>
#include <cstring>

#include "files/files.h"
#include "production/production.h"

namespace production {

namespace {

// Plain decimal with no padding: 7 gives "7", not "07".
std::string Decimal(long long value) { return std::to_string(value); }

// Writes into the [INFO] section of the settings file; true only as WritePrivateProfileString
// reports success.
bool WriteSetting(const char* key, long long value) {
  return files::WritePrivateProfileString(kInfoSection, key, Decimal(value).c_str(), kSettingsFile);
}

// A key of [INFO]; false when the settings file cannot be read (never taken for one without
// keys).
bool ReadInfo(const char* key, int32_t* value) {
  *value = files::GetPrivateProfileInt(kInfoSection, key, 0, kSettingsFile);
  // A missing key reads as 0, so a read failure is only seen through LastProfileReadFailed.
  return !files::LastProfileReadFailed();
}

}  // namespace

// The two numbers are joined with no separator: site 12 and PC 3 give "123", as do site 1 and PC
// 23.
std::string StationDigits(int64_t site, int64_t pc) { return Decimal(site) + Decimal(pc); }

std::string SerialPrefix(const std::string& station_digits) { return "DV" + station_digits; }

std::string SerialPrefix(int64_t site, int64_t pc) { return SerialPrefix(StationDigits(site, pc)); }

std::string SerialText(int64_t site, int64_t pc, const std::tm& when, int64_t counter) {
  // tm_year counts years since 1900 and tm_mon runs 0 to 11, both written undecorated: site 12, PC
  // 3, tm_year 126, tm_mon 4, counter 57 give "DV" + "123" + "126" + "4" + "57" = "DV123126457".
  return SerialPrefix(site, pc) + Decimal(when.tm_year) + Decimal(when.tm_mon) + Decimal(counter);
}

AllocateResult JudgeSerial(int32_t counter, const std::string& serial) {
  // At INT32_MAX the next counter value would no longer fit an int32_t.
  if (counter == INT32_MAX) return AllocateResult::kCounterExhausted;
  if (serial.size() > kLongestSerial) return AllocateResult::kSerialTooLong;
  return AllocateResult::kAllocated;
}

AllocateResult AllocateSerial(const std::tm& when, SerialState* state) {
  // The lock spans read, check and write, so two stations sharing the settings file cannot take
  // the same counter value.
  const files::ProfileLock lock(kSettingsFile);
  if (!lock.held()) return AllocateResult::kCounterNotWritten;
  int32_t stored_month = 0;
  if (!ReadInfo(kMonthKey, &stored_month)) return AllocateResult::kCounterNotWritten;
  // Only the stored month is rewritten here; the counter is not reset by it.
  if (stored_month != when.tm_mon) WriteSetting(kMonthKey, when.tm_mon);
  if (!ReadInfo(kPcKey, &state->pc) || !ReadInfo(kCounterKey, &state->taken) ||
      !ReadInfo(kSiteKey, &state->site)) {
    return AllocateResult::kCounterNotWritten;
  }

  // The serial uses the counter as read; the value written back is the next free number.
  const std::string serial = SerialText(state->site, state->pc, when, state->taken);
  // Judged before the counter moves, so a refused run takes no number.
  if (const AllocateResult refused = JudgeSerial(state->taken, serial);
      refused != AllocateResult::kAllocated) {
    return refused;
  }
  // Widened before adding 1 so the sum is computed without int32_t overflow.
  if (!WriteSetting(kCounterKey, static_cast<long long>(state->taken) + 1)) {
    return AllocateResult::kCounterNotWritten;
  }

  std::snprintf(state->SerialNumber, sizeof state->SerialNumber, "%s", serial.c_str());
  const size_t length = serial.size();
  // Layout: a 0x01 byte, one length byte holding the low 8 bits of the length, then the serial
  // bytes with no terminator; record_length counts all of them.
  state->record_length = static_cast<uint32_t>(length + 2);
  state->record = std::make_unique<uint8_t[]>(length + 2);
  state->record[0] = 0x01;
  state->record[1] = static_cast<uint8_t>(length & 0xFF);
  std::memcpy(state->record.get() + 2, serial.data(), length);
  return AllocateResult::kAllocated;
}

// Gives a number back only while the counter still stands at taken + 1.
bool ReleaseSerial(int32_t taken) {
  const files::ProfileLock lock(kSettingsFile);
  if (!lock.held()) return false;
  int32_t counter = 0;
  if (!ReadInfo(kCounterKey, &counter)) return false;
  // Another station took the next number meanwhile: this one stays a gap.
  if (static_cast<int64_t>(counter) != static_cast<int64_t>(taken) + 1) return true;
  return WriteSetting(kCounterKey, taken);
}

// Reads without the lock and writes nothing. The serial text is built even when a read failed,
// from whatever values were read, but the verdict is then kCounterNotWritten.
NextSerial PeekSerial(const std::tm& when) {
  NextSerial next;
  next.readable = ReadInfo(kSiteKey, &next.site) && ReadInfo(kPcKey, &next.pc) &&
                  ReadInfo(kCounterKey, &next.counter);
  next.serial = SerialText(next.site, next.pc, when, next.counter);
  next.report_file = ReportFileName(next.site, next.pc, when);
  next.verdict =
      next.readable ? JudgeSerial(next.counter, next.serial) : AllocateResult::kCounterNotWritten;
  return next;
}

// Reads up to the first zero byte and skips the two leading bytes of the record layout; a zero
// length byte at index 1 or an area shorter than 2 bytes gives an empty serial.
std::string OwnSerial(const uint8_t* area, size_t area_size) {
  const void* zero = std::memchr(area, 0, area_size);
  const size_t before_zero =
      zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - area) : area_size;
  if (before_zero < 2) return "";
  return std::string(reinterpret_cast<const char*>(area) + 2, before_zero - 2);
}

// Same length as the input, with each byte outside 0x20 to 0x7E replaced by '?'.
std::string PrintableSerial(const std::string& serial) {
  std::string out = serial;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return out;
}

}  // namespace production
