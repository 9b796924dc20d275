/*
 * Compares the generated service texts as whole strings, so a changed key, order, tab or line
 * break fails, and the expected text must change together with the template. The inputs carry
 * characters that each format treats specially, and a table covers UnitQuote alone.
 */
#include "svc/job_text.h"

#include <gtest/gtest.h>

namespace tarnd::svc {
namespace {

TEST(JobText, LaunchdPlistIsByteExactAndEscaped) {
  // The "&" in the label and the brackets and quotes in the second argument must come out as
  // entities, while the apostrophe in the log path stays as it is. The description "d" has no
  // place in the property list.
  JobSpec spec{"com.a&b", "d", {"service", "<run>\"x\""}};
  const char* want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>com.a&amp;b</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/Library/Helper Tools/com.a&amp;b</string>\n"
      "\t\t<string>service</string>\n"
      "\t\t<string>&lt;run&gt;&quot;x&quot;</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>ExitTimeOut</key>\n"
      "\t<integer>150</integer>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>/Library/Logs/it's.log</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>/Library/Logs/it's.log</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(LaunchdPlistText(spec, "/Library/Helper Tools/com.a&b", "/Library/Logs/it's.log"),
            want);
}

TEST(JobText, SystemdUnitQuotesArgumentsAndDoublesPercent) {
  // The "%" signs test two functions: UnitQuote doubles the one in the binary path, UnitValue
  // those in the description and the log path.
  JobSpec spec{"com.x", "Engine at 100%", {"service", "run"}};
  const char* want =
      "[Unit]\n"
      "Description=Engine at 100%%\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=\"/opt/my dir/50%%/t\\\"$$d\" \"service\" \"run\"\n"
      "Restart=always\n"
      "TimeoutStopSec=150\n"
      "StandardOutput=append:/var/log/a%%b.log\n"
      "StandardError=append:/var/log/a%%b.log\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  // The binary's quoting: % doubled, $ doubled, quote and backslash escaped.
  EXPECT_EQ(SystemdUnitText(spec, "/opt/my dir/50%/t\"$d", "/var/log/a%b.log"), want);
}

TEST(JobText, UnitQuoteTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a b", "\"a b\""},
      {"100%", "\"100%%\""},
      {"$HOME", "\"$$HOME\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"q\"q", "\"q\\\"q\""},
      {"", "\"\""},
  };
  // The input is printed on a mismatch to show which row failed. The empty row checks that an
  // empty argument still yields a word, a pair of quotes.
  for (const auto& c : cases) EXPECT_EQ(UnitQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnd::svc
