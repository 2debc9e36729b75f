/*
 * Writes log lines to the systemd journal or standard error, and derives a request's line and
 * priority from its outcome text. Plain lines and finished requests meet in Write, which filters
 * by level and picks the destination. Finish also passes the ending to the request totals and, for
 * a think that is no repeat, adds its duration to a period shared by the workers under
 * g_thinks_mutex. The first call to find that period over takes it whole and writes one summary
 * line. Outcomes are matched by their opening words, so rewording one elsewhere can change its
 * priority.
 */
#include "server/base/request_log.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/os.h"
#include "protocol/cogniflux1_interface.h"
#include "server/base/request_totals.h"

namespace {

// Relaxed access is enough: the level guards no other data, so a thread that sees a change
// slightly late merely filters a line by the old level.
std::atomic<int> g_level{int(LogPriority::kInfo)};

// A smaller number is more important, so at kInfo (6) a warning (4) passes and a debug line (7)
// does not.
bool Enabled(LogPriority priority) { return int(priority) <= g_level.load(std::memory_order_relaxed); }

// True when standard error is the journal's stream: JOURNAL_STREAM gives its device and inode, and the
// variable alone is not enough (a program started from a unit's shell inherits it with another stderr).
bool Stderr_Is_Journal() {
  // Worked out once, at the first line written, and kept for the life of the process: redirecting
  // standard error later does not change where lines go.
  static const bool is_journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat about {};
    return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(STDERR_FILENO, &about) == 0 && about.st_dev == device && about.st_ino == inode;
  }();
  return is_journal;
}

void Write_Stderr(const std::string& line) {
  const std::string whole = "cogniflux-server: " + line + "\n";
  size_t done = 0;
  // A write may take only part of the line, so the loop goes on from the first byte not yet
  // written.
  while (done < whole.size()) {
    const ssize_t written = write(STDERR_FILENO, whole.data() + done, whole.size() - done);
    if (written <= 0) return;  // nothing sensible to do when standard error is gone
    done += size_t(written);
  }
}

// The fields of a request's journal entry beside MESSAGE and PRIORITY, each "NAME=value".
using JournalFields = std::vector<std::string>;

void Write(const std::string& line, LogPriority priority, const JournalFields& fields = {}) {
  if (!Enabled(priority)) return;
  if (Stderr_Is_Journal()) {
    std::vector<std::string> entry = {"MESSAGE=" + line, "PRIORITY=" + std::to_string(int(priority)),
                                      "SYSLOG_IDENTIFIER=cogniflux-server"};
    entry.insert(entry.end(), fields.begin(), fields.end());
    // The parts point into the strings of `entry`, so it must be complete before this loop and
    // stay untouched until the send returns.
    std::vector<iovec> parts;
    for (std::string& field : entry) parts.push_back({field.data(), field.size()});
    // When the journal does not take the entry, the line falls through to standard error, without
    // its fields.
    if (sd_journal_sendv(parts.data(), int(parts.size())) >= 0) return;
  }
  Write_Stderr(line);
}

std::string Escaped(const char* text, size_t limit, bool quotes_too) {
  std::string out;
  size_t i = 0;
  for (; text[i] != '\0' && i < limit; ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and print as more than two hex
    // digits; unsigned, 0xE9 becomes \xE9.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || (quotes_too && (c == '\\' || c == '"'))) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  // The limit counts input bytes, and an escaped byte takes four in the output. A text of exactly
  // `limit` bytes ends at its null and gets no dots.
  if (text[i] != '\0') out += "...";
  return out;
}

// The thinks of the current summary period.
struct ThinkPeriod {
  bigtime_t start = 0;
  int64 failed = 0;
  // One entry per think, failed ones included; an empty vector means that no period is running,
  // whatever `start` holds.
  std::vector<bigtime_t> durations;
};

BMutex g_thinks_mutex;
ThinkPeriod g_thinks GUARDED_BY(g_thinks_mutex);

std::string Seconds(bigtime_t microseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", double(microseconds) / 1e6);
  return text;
}

// Takes the period's thinks when it is over (or `now_anyway`): false when there is nothing to sum up yet.
bool Take_Think_Period(bool now_anyway, bigtime_t now, ThinkPeriod* taken) EXCLUDES(g_thinks_mutex) {
  BMutexLocker lock(g_thinks_mutex);
  // The empty test holds even with `now_anyway`, so Write_Think_Summary, which divides by the
  // count, never gets a period without thinks.
  if (g_thinks.durations.empty() || (!now_anyway && now - g_thinks.start < kThinkSummaryPeriod)) return false;
  *taken = std::exchange(g_thinks, ThinkPeriod());
  return true;
}

void Write_Think_Summary(const ThinkPeriod& period, bigtime_t now) {
  // A copy, since nth_element below reorders its range and the period is const.
  std::vector<bigtime_t> durations = period.durations;
  const size_t count = durations.size();
  bigtime_t total = 0;
  for (const bigtime_t d : durations) total += d;
  // The 99th percentile: the smallest time that at least 99 % of the thinks took no longer than.
  const size_t at = std::max<size_t>((count * 99 + 99) / 100, 1) - 1;
  // The index is the count's 99 % rounded up, less one: 200 thinks give 19899 / 100 = 198, so
  // index 197; a single think gives index 0. Only that element need be in its sorted place, so a
  // full sort is spared.
  std::nth_element(durations.begin(), durations.begin() + std::ptrdiff_t(at), durations.end());
  char span[32];
  std::snprintf(span, sizeof span, "%.1f s", double(now - period.start) / 1e6);
  Write(std::to_string(count) + (count == 1 ? " think" : " thinks") + " in " + span + ", " +
            std::to_string(period.failed) + (period.failed == 1 ? " error" : " errors") + "; mean " +
            Seconds(total / bigtime_t(count)) + ", p99 " + Seconds(durations[at]),
        LogPriority::kInfo);
}

void Record_Think(bigtime_t started, bigtime_t now, bool ok) EXCLUDES(g_thinks_mutex) {
  {
    BMutexLocker lock(g_thinks_mutex);
    // The period begins when its first think to finish had started, so a first think of 12 s
    // already exceeds the 10 s period and is summed up at once.
    if (g_thinks.durations.empty()) g_thinks.start = started;
    g_thinks.durations.push_back(now - started);
    if (!ok) ++g_thinks.failed;
  }
  // Called after the lock's scope has closed, because the summary takes g_thinks_mutex again.
  Log_Think_Summary();
}

// A request that came again under its token, answered from the ledger rather than served.
bool Is_Repeat(const std::string& outcome) { return outcome.rfind("a repeat of request", 0) == 0; }

}  // namespace

void Set_Log_Level(LogPriority level) { g_level.store(int(level), std::memory_order_relaxed); }

bool Log_Level_From_Name(const std::string& name, LogPriority* level) {
  static constexpr std::pair<const char*, LogPriority> kNames[] = {{"error", LogPriority::kError},
                                                                   {"warning", LogPriority::kWarning},
                                                                   {"notice", LogPriority::kNotice},
                                                                   {"info", LogPriority::kInfo},
                                                                   {"debug", LogPriority::kDebug}};
  for (const auto& [known, priority] : kNames) {
    if (name == known) {
      *level = priority;
      return true;
    }
  }
  return false;
}

void Log_Line(const std::string& line, LogPriority priority) { Write(line, priority); }

std::string Printable(const char* text, size_t limit) { return Escaped(text, limit, true); }

std::string Printable_Reason(const char* text, size_t limit) { return Escaped(text, limit, false); }

void Log_Think_Summary(bool now_anyway) {
  const bigtime_t now = system_time();
  ThinkPeriod period;
  // The period is taken under the mutex but written without it, so workers recording thinks don't
  // wait for the log; of two threads arriving together, only one gets it.
  if (Take_Think_Period(now_anyway, now, &period)) Write_Think_Summary(period, now);
}

RequestLog::RequestLog(const char* kind, const char* signature)
    : kind_(kind),
      signature_(signature ? "\"" + Printable(signature) + "\"" : "(no signature_app)"),
      raw_signature_(signature ? Printable(signature) : ""),
      start_(system_time()) {}

void RequestLog::Set_Token(const char* token) { token_ = token != nullptr ? Printable(token) : ""; }

void RequestLog::Finish(const std::string& outcome) {
  const bigtime_t now = system_time();
  const LogPriority priority = Outcome_Priority(kind_, outcome);
  // Skips only the building of the text: a request below the log level is still counted and, if a
  // think, still summed up.
  if (Enabled(priority)) {
    JournalFields fields = {"REQUEST=" + kind_, "OUTCOME=" + outcome};
    if (!raw_signature_.empty()) fields.push_back("APPLICATION=" + raw_signature_);
    if (!token_.empty()) fields.push_back("REQUEST_TOKEN=" + token_);
    Write(kind_ + " from " + signature_ + ": " + outcome + " in " + Seconds(now - start_), priority, fields);
  }
  Count_Request_Ending(kind_, outcome, now - start_);
  // A repeat is answered from the ledger, so its time would distort the mean and p99 of thinks
  // really served.
  if (kind_ == "think" && !Is_Repeat(outcome)) Record_Think(start_, now, outcome.rfind("OK", 0) == 0);
}

LogPriority RequestLog::Outcome_Priority(const std::string& kind, const std::string& outcome) {
  const LogPriority priority = Served_Priority(kind, outcome);
  // A reply that could not be delivered (the notes of server/requests/reply_route.h) is worth a warning.
  for (const char* note : {"(client not running, nothing sent)", "(reply not sent: ", "(reply too large"}) {
    // The smaller value is the more important, so min raises an info line to a warning yet leaves
    // an error an error.
    if (outcome.find(note) != std::string::npos) return std::min(priority, LogPriority::kWarning);
  }
  return priority;
}

LogPriority RequestLog::Served_Priority(const std::string& kind, const std::string& outcome) {
  const bool think = kind == "think";
  static const std::string kError = "error \"";
  if (outcome.rfind(kError, 0) == 0) {
    const size_t end = outcome.find('"', kError.size());
    const std::string name = protocol::Error_Name_For(outcome.substr(kError.size(), end - kError.size()));
    if (name == protocol::kErrorStoreFailed || name == protocol::kErrorNoMemory) return LogPriority::kError;
    // Ordinary answers rather than refusals: debug for a think, whose summary counts it as an
    // error, and info for other kinds.
    if (name == protocol::kErrorNotFound || name == protocol::kErrorNotConverged ||
        name == protocol::kErrorCancelled) {
      return think ? LogPriority::kDebug : LogPriority::kInfo;
    }
    return LogPriority::kWarning;  // refused: busy, too large, not the owner, quitting, a bad field
  }
  if (outcome.rfind("failed (", 0) == 0) return LogPriority::kError;
  if (outcome.rfind("no reply", 0) == 0) return LogPriority::kWarning;
  // Must come before the test for thinks, or a repeated think would drop to debug, though no
  // summary includes it.
  if (Is_Repeat(outcome)) return LogPriority::kInfo;  // not served again: worth a line of its own
  if (think) return LogPriority::kDebug;
  if (kind == "learn" && outcome.rfind("OK", 0) == 0) return LogPriority::kNotice;
  return LogPriority::kInfo;
}
