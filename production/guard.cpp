// The duplicate guard's question: may this exact serial text be written to a module?
#include "journal/journal.h"
#include "production/production.h"

namespace production {

namespace {

std::string GivenBefore(const std::string& serial, const std::string& when) {
  return "The serial " + serial + " was already given to a module on " + when +
         ". The counter in the settings file is behind: call the engineer. The module was not "
         "touched.";
}

std::string CannotCheck(const std::string& serial, const std::string& source) {
  return "The serial " + serial + " cannot be checked: " + source +
         " cannot be read. Call the engineer. The module was not touched.";
}

}  // namespace

// Asks the journal first and the report file only when the journal neither shows this serial as
// given nor fails; either source showing it given, or either one unreadable, yields a refusal, and
// the message says the module was not touched.
std::optional<Refusal> RefuseGivenSerial(const std::string& serial, const std::string& report_file,
                                         const JournalSays& journal, ReportIndex& reports) {
  if (journal.status == JournalSays::kGiven) {
    return Refusal{Refusal::kGiven, "duplicate",
                   "serial stored by run " + std::to_string(journal.run_id),
                   GivenBefore(serial, journal.given_at)};
  }
  // Only kCannotTell stops here, so both kClear and kNoJournal go on to the report file, which is
  // then the sole witness when there is no journal.
  if (journal.status == JournalSays::kCannotTell) {
    return Refusal{Refusal::kCannotCheck, "guard", journal.error,
                   CannotCheck(serial, std::string("the journal ") + journal::kJournalFile)};
  }
  // The lookup covers this one report file: the month's file named from the station digits and
  // date.
  const ReportIndex::Lookup logged = reports.Find(report_file, serial);
  switch (logged.status) {
    case ReportIndex::Status::kFound:
      return Refusal{Refusal::kGiven, "duplicate", "serial logged in " + report_file,
                     GivenBefore(serial, logged.date_text)};
    case ReportIndex::Status::kUnreadable:
      return Refusal{Refusal::kCannotCheck, "guard", "report: " + logged.error,
                     CannotCheck(serial, "the report file " + report_file)};
    // Absent from the report and not refused by the journal: the serial may be written.
    case ReportIndex::Status::kAbsent:
      break;
  }
  return std::nullopt;
}

}  // namespace production
