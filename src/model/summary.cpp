/*
 * Builds the one built-in summary; its Members stay absent, not empty.
 */
#include "model/summary.h"

namespace tarnd::model {

Summary AllSummary() {
  Summary s;
  s.ID = std::string(kAllSummaryID);
  s.Name = std::string(kAllSummaryName);
  s.All = true;
  return s;
}

}  // namespace tarnd::model
