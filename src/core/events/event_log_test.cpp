// The alert event log: the bound of the list, the file's rotation at its
// exact size limit, reading back after restarts, crashes and damage, and
// events that arrive after the log was closed.
#include "core/events/event_log.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/engine/engine_test_util.h"
#include "core/events/event_lines.h"
#include "model/codec.h"

namespace tarnd::core {
namespace {

namespace fs = std::filesystem;

const int64_t kT0 = 1'768'046'400'000;  // 2026-01-10T12:00:00Z

// Event i lies i seconds after kT0 and carries i in its message, so a test can tell from either
// which event it got.
model::AlertEvent Ev(int i) {
  model::AlertEvent ev;
  ev.T = FromUnixMillis(kT0 + int64_t{i} * 1000);
  ev.Alert = "High latency";
  ev.AlertID = "a0123456789ab";
  ev.Target = "t0123456789ab";
  ev.State = std::string(model::kEventFiring);
  ev.Message = "event " + std::to_string(i);
  return ev;
}

// The exact bytes the log appends for event i, used for file contents and for size sums.
std::string Line(int i) { return model::ToJson(Ev(i)) + "\n"; }

std::vector<std::string> Messages(const std::vector<model::AlertEvent>& list) {
  std::vector<std::string> out;
  for (const model::AlertEvent& ev : list) out.push_back(ev.Message);
  return out;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& data) {
  // The temporary stream is destroyed at the end of the statement, so the data is flushed and the
  // file closed before a log opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The file names are spelled out rather than taken from the constants, so a changed constant makes
// the tests fail.
struct LogFiles {
  TempDir dir;
  std::string main() const { return dir.path() + "/alert-events.ndjson"; }
  std::string rotated() const { return dir.path() + "/alert-events.1.ndjson"; }
};

TEST(EventLog, KeepsTheNewest5000AndReadsThemBackAfterARestart) {
  LogFiles f;
  {
    auto log = eventLog::open(f.dir.path());
    // One more than the bound, so event 1 falls out of the list.
    for (int i = 1; i <= 5001; ++i) log->add(Ev(i));
    auto all = log->list({}, 5000);
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(all.front().Message, "event 2");
    EXPECT_EQ(all.back().Message, "event 5001");
    log->close();
  }
  auto again = eventLog::open(f.dir.path());
  auto all = again->list({}, 5000);
  ASSERT_EQ(all.size(), 5000u);
  // Compares whole events, not only messages: the fields must survive the way to JSON and back.
  EXPECT_EQ(all.front(), Ev(2));
  EXPECT_EQ(all.back(), Ev(5001));
}

TEST(EventLog, ListFiltersByTimeAndCutsToTheNewest) {
  auto log = eventLog::open("");
  for (int i = 1; i <= 600; ++i) log->add(Ev(i));
  // With 600 events the default of 500 starts at event 600 - 500 + 1 = 101. A limit above the
  // bound falls back to that default instead of being cut to 5000.
  struct Case {
    int64_t afterIndex;  // 0: no time
    int64_t limit;
    size_t n;
    std::string first, last;
  } cases[] = {
      {0, 0, 500, "event 101", "event 600"},     // the default
      {0, -3, 500, "event 101", "event 600"},    // below 1
      {0, 5001, 500, "event 101", "event 600"},  // above the bound
      {0, 5000, 600, "event 1", "event 600"},
      {0, 2, 2, "event 599", "event 600"},
      {598, 0, 2, "event 599", "event 600"},  // strictly after
      {600, 10, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.afterIndex) + " " + std::to_string(c.limit));
    // The zero time means no filter.
    WallTime after = c.afterIndex ? Ev(static_cast<int>(c.afterIndex)).T : WallTime{};
    auto got = log->list(after, c.limit);
    ASSERT_EQ(got.size(), c.n);
    // front() and back() must not be called on an empty list.
    if (c.n == 0) continue;
    EXPECT_EQ(got.front().Message, c.first);
    EXPECT_EQ(got.back().Message, c.last);
  }
}

TEST(EventLog, RotatesOnlyOnceTheFilePassesTheLimit) {
  LogFiles f;
  // A file that the next event fills to exactly the limit (the filler line
  // does not read as an event).
  const std::string first = Line(1);
  // The filler and its line feed leave just first.size() bytes free, so event 1 ends the file at
  // 4'194'304. The filler is also longer than kEventLineMax, so reading back drops it whole.
  Write(f.main(), std::string(kEventLogRotateBytes - first.size() - 1, 'x') + "\n");
  auto log = eventLog::open(f.dir.path());
  log->add(Ev(1));
  EXPECT_EQ(fs::file_size(f.main()), kEventLogRotateBytes);
  EXPECT_FALSE(fs::exists(f.rotated())) << "at the limit, not beyond it";

  // The size is checked after the append, so event 2 still lands in the old file and moves away
  // with it; the rotated file is therefore one line over the limit.
  log->add(Ev(2));
  EXPECT_FALSE(fs::exists(f.main())) << "the next event starts the new file";
  ASSERT_TRUE(fs::exists(f.rotated()));
  EXPECT_EQ(fs::file_size(f.rotated()), kEventLogRotateBytes + Line(2).size());

  log->add(Ev(3));
  EXPECT_EQ(Read(f.main()), Line(3));
  // Rotation touches only the files; the list in memory keeps all three events.
  EXPECT_EQ(Messages(log->list({}, 0)), (std::vector<std::string>{"event 1", "event 2", "event 3"}));
}

TEST(EventLog, ARestartRightAfterARotationFillsTheListFromTheRotatedFile) {
  LogFiles f;
  std::string old;
  for (int i = 1; i <= 5; ++i) old += Line(i);
  Write(f.rotated(), old);
  Write(f.main(), Line(6));
  // The current file holds one event, fewer than the bound of 3, so the rotated one is read too.
  // Its five lines leave events 3 to 5 in the list, and event 6 then pushes out event 3.
  auto log = eventLog::open(f.dir.path(), 3);
  EXPECT_EQ(Messages(log->list({}, 0)), (std::vector<std::string>{"event 4", "event 5", "event 6"}));

  // A current file that fills the list on its own: the rotated one adds
  // nothing older in front.
  Write(f.main(), Line(7) + Line(8) + Line(9));
  auto full = eventLog::open(f.dir.path(), 3);
  EXPECT_EQ(Messages(full->list({}, 0)), (std::vector<std::string>{"event 7", "event 8", "event 9"}));
}

TEST(EventLog, DamagedLinesAreSkippedAndATornTailIsEndedBeforeTheNextEvent) {
  LogFiles f;
  // The first 30 bytes of a line, without its line feed, as a crash during an append would leave
  // them.
  const std::string torn = Line(4).substr(0, 30);
  // Between the good lines stand a cut-off object, a line over kEventLineMax, an array and an
  // empty line; none of them may cost a neighbouring event.
  Write(f.main(), Line(1) + "{\"t\":\"garbage\n" + Line(2) + std::string(kEventLineMax + 10, '{') +
                      "\n" + "[1,2]\n\n" + Line(3) + torn);
  auto log = eventLog::open(f.dir.path());
  EXPECT_EQ(Messages(log->list({}, 0)), (std::vector<std::string>{"event 1", "event 2", "event 3"}));

  // Opening the log only read the file. This first append opens it for writing and ends the torn
  // line before event 5 goes in.
  log->add(Ev(5));
  log->close();
  const std::string text = Read(f.main());
  // Counted from the end: the line of event 5, one byte for the added line feed, and the torn
  // bytes before it.
  EXPECT_EQ(text.substr(text.size() - torn.size() - 1 - Line(5).size()), torn + "\n" + Line(5));
  auto again = eventLog::open(f.dir.path());
  EXPECT_EQ(Messages(again->list({}, 0)),
            (std::vector<std::string>{"event 1", "event 2", "event 3", "event 5"}));
}

TEST(EventLog, TheFileIsTheOwnersAloneAlsoWhenItExisted) {
  LogFiles f;
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    // Does nothing in the first round, when there is no file yet; in the second it removes the
    // file the first round made.
    fs::remove(f.main());
    if (existed) {
      Write(f.main(), Line(1));
      fs::permissions(f.main(), fs::perms(0644));
    }
    auto log = eventLog::open(f.dir.path());
    // The mode is set when the file is opened for appending, so an event has to be added before it
    // can be checked.
    log->add(Ev(2));
    struct stat st {};
    ASSERT_EQ(::stat(f.main().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(EventLog, EventsAfterCloseStayInMemoryAndNeverReopenTheFile) {
  LogFiles f;
  auto log = eventLog::open(f.dir.path());
  log->add(Ev(1));
  log->close();
  // Opening for append would create the file again, so its absence after the next event proves
  // that it was not reopened.
  fs::remove(f.main());
  log->add(Ev(2));
  EXPECT_FALSE(fs::exists(f.main()));
  EXPECT_EQ(Messages(log->list({}, 0)), (std::vector<std::string>{"event 1", "event 2"}));
}

TEST(EventLog, WithoutADataFolderEventsLiveInMemoryOnly) {
  auto log = eventLog::open("");
  log->add(Ev(1));
  EXPECT_EQ(log->path(), "");
  // A log without a folder must not leave a file of that name in the working directory either.
  EXPECT_FALSE(fs::exists(std::string(kEventLogName)));
  EXPECT_EQ(Messages(log->list({}, 0)), (std::vector<std::string>{"event 1"}));
}

TEST(EventLines, SplitsChunksAndDropsOverlongLines) {
  // Nine bytes are one over the limit of 8 used below, and "last" has no line feed, so it can come
  // only from finish.
  const std::string text = "ab\n" + std::string(9, 'x') + "\ncd\nlast";
  // From one byte per call to the whole text at once: the result must not depend on where the
  // chunks are cut.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, text.size()}) {
    SCOPED_TRACE(chunk);
    lineSplitter s(8);
    std::vector<std::string> lines;
    // Copies each line, because the view points into the splitter's buffer, which is cleared after
    // the call.
    auto take = [&](std::string_view l) { lines.emplace_back(l); };
    for (size_t i = 0; i < text.size(); i += chunk) s.feed(std::string_view(text).substr(i, chunk), take);
    s.finish(take);
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd", "last"}));
    EXPECT_EQ(s.dropped(), 1u);
  }
}

}  // namespace
}  // namespace tarnd::core
