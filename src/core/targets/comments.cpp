/*
 * Keeps a target's comment list bounded, selects from it by time and shortens comment text. The
 * functions hold no state or lock of their own; AddCommentTo changes the caller's list in place,
 * while the others return new values.
 */
#include "core/targets/comments.h"

#include <algorithm>

#include "base/ids.h"

namespace tarnd::core {

model::Comment AddCommentTo(std::vector<model::Comment>& list, const std::string& target,
                            WallTime t, std::string text, bool automatic) {
  model::Comment c;
  c.ID = NewID('m');
  c.Target = target;
  c.T = t;
  c.Text = std::move(text);
  c.Auto = automatic;
  // The list gets a copy, so the returned comment stays intact whatever the erase below removes or
  // shifts.
  list.push_back(c);
  // The new comment already counts here and takes part in the choice. One removal is enough as
  // long as the list was within the cap before.
  if (list.size() > kMaxComments) {
    auto oldest = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      // The list need not be in time order, so all of it is scanned. The strict comparison keeps
      // the earlier entry when times are equal.
      if (it->Auto && (oldest == list.end() || it->T < oldest->T)) oldest = it;
    }
    if (oldest == list.end()) {
      oldest = std::min_element(list.begin(), list.end(),
                                [](const auto& a, const auto& b) { return a.T < b.T; });
    }
    list.erase(oldest);
  }
  return c;
}

std::vector<model::Comment> CommentsBetween(const std::vector<model::Comment>& list, WallTime from,
                                            WallTime to) {
  std::vector<model::Comment> out;
  for (const model::Comment& c : list) {
    if (!IsZero(from) && c.T < from) continue;
    if (!IsZero(to) && !(c.T < to)) continue;
    out.push_back(c);
  }
  // Stable, so comments with the same time keep their list order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.T < b.T; });
  return out;
}

// For "aé" (bytes 61 C3 A9) and max 2, the byte at index 2 is a continuation, so the cut moves to
// 1 and "a" remains. The size check first makes text[max] a valid index.
std::string CutBytes(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // Stepping back over continuation bytes keeps the text valid UTF-8.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

}  // namespace tarnd::core
