// Opening a station's journal for reading, for every subcommand that reads one.
#include <string>
#include <vector>

#include "journal/journal.h"
#include "tools/tool.h"

namespace tool {

// Turns the reader's pointer-plus-message into a Result, so a null journal becomes a failure that
// carries the reader's own error text.
Result<std::unique_ptr<journal::Journal>> OpenJournalFile(const std::string& path) {
  using Opened = Result<std::unique_ptr<journal::Journal>>;
  // The journal's reader checks the file and the files SQLite keeps beside it (regular files,
  // no link, never blocking) before it opens them.
  std::string error;
  auto journal = journal::Journal::OpenForReading(path, &error);
  if (!journal) return Opened::Failure(error);
  return Opened(std::move(journal));
}

// Returns an empty string for a valid date and time, otherwise a message saying what is wrong. For
// example, a year divisible by 100 but not by 400, such as 1900, is not a leap year, so a February
// day 29 gives "1900-02 has no day 29".
std::string DateProblem(const std::string& text) {
  // Checks the bounds as well as the characters, so a text too short for the asked range gives
  // false and is never indexed past its end.
  const auto digits = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  // Only used on positions that digits has already accepted, so std::stoi never meets a non-digit
  // and cannot throw.
  const auto number = [&](size_t from, size_t count) {
    return std::stoi(text.substr(from, count));
  };
  const char* form = "give YYYY-MM-DD, optionally with THH:MM or THH:MM:SS";
  // The size check comes before text[4] and text[7], so those indexes stay inside a text of at
  // least 10 characters.
  if (!(digits(0, 4) && text.size() >= 10 && text[4] == '-' && digits(5, 2) && text[7] == '-' &&
        digits(8, 2))) {
    return form;
  }
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (month < 1 || month > 12) return "there is no month " + text.substr(5, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) {
    return text.substr(0, 7) + " has no day " + text.substr(8, 2);
  }
  // Safe to take from position 10 because the check above guarantees at least 10 characters;
  // exactly 10 means a bare date.
  const std::string time = text.substr(10);
  if (time.empty()) return "";
  // time[0] is text[10], so digits(11, 2) and digits(14, 2) test the hour and the minute inside
  // time. A size of 6 fits "THH:MM" and a size of 9 fits "THH:MM:SS".
  const bool minutes =
      time.size() == 6 && time[0] == 'T' && digits(11, 2) && time[3] == ':' && digits(14, 2);
  const bool seconds = time.size() == 9 && time[0] == 'T' && digits(11, 2) && time[3] == ':' &&
                       digits(14, 2) && time[6] == ':' && digits(17, 2);
  if (!minutes && !seconds) return form;
  // Hours run 0 to 23 and minutes and seconds 0 to 59, so a leap second such as 60 is refused.
  if (number(11, 2) > 23 || number(14, 2) > 59 || (seconds && number(17, 2) > 59)) {
    return "there is no time " + time.substr(1);
  }
  return "";
}

// Built once on the first call; the returned reference stays valid for the rest of the program,
// and the order of the six outcomes is fixed.
const std::vector<std::string>& Outcomes() {
  static const std::vector<std::string> outcomes{"MODULE OK",  "RESET NOK",   "WRITE NOK",
                                                 "UPDATE NOK", "interrupted", "running"};
  return outcomes;
}

}  // namespace tool
