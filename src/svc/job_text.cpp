/*
 * Builds the two service descriptions as strings from a JobSpec, a binary path and a log path,
 * without touching a file. Each value is escaped for the place it lands in before a fixed template
 * takes it: UnitQuote for words of the ExecStart command line, UnitValue for the other text in the
 * unit, XmlEscape for the property list. A new field needs the same choice, since fmt inserts
 * values as they are.
 */
#include "svc/job_text.h"

#include <fmt/format.h>

namespace tarnd::svc {
namespace {

// systemd expands "%" specifiers in every value it reads from a unit.
std::string UnitValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The extra "%" joins the one appended below, so "100%" becomes "100%%", which systemd reads
    // as a literal percent sign.
    if (c == '%') out += '%';
    if (c == '\n') continue;  // a value is one line
    out += c;
  }
  return out;
}

}  // namespace

std::string UnitQuote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '%': out += "%%"; break;
      // systemd substitutes environment variables in ExecStart, so "$HOME" is written "$$HOME" to
      // arrive as plain text.
      case '$': out += "$$"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // A raw line break would end the ExecStart line, so a backslash and "n" stand for it inside
      // the quotes.
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string SystemdUnitText(const JobSpec& spec, std::string_view binary, std::string_view log) {
  std::string exec = UnitQuote(binary);
  for (const auto& a : spec.args) exec += " " + UnitQuote(a);
  std::string log_value = UnitValue(log);
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "TimeoutStopSec={}\n"
      "StandardOutput=append:{}\n"
      "StandardError=append:{}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      UnitValue(spec.description), exec, kExitTimeoutSeconds, log_value, log_value);
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      // The input is walked once, so the "&" of an added entity is not escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string LaunchdPlistText(const JobSpec& spec, std::string_view binary, std::string_view log) {
  // These elements are escaped here and inserted whole as {1}; escaping them again would break the
  // tags.
  std::string args = fmt::format("\t\t<string>{}</string>\n", XmlEscape(binary));
  for (const auto& a : spec.args) args += fmt::format("\t\t<string>{}</string>\n", XmlEscape(a));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{0}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "{1}"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>ExitTimeOut</key>\n"
      "\t<integer>{2}</integer>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>{3}</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>{3}</string>\n"
      "</dict>\n"
      "</plist>\n",
      XmlEscape(spec.label), args, kExitTimeoutSeconds, XmlEscape(log));
}

}  // namespace tarnd::svc
