// Comments on a target's timeline.
#include <algorithm>

#include "base/text.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/targets/comments.h"

namespace tarnd::core {

Expected<std::vector<model::Comment>> Engine::Comments(const std::string& target, WallTime from,
                                                       WallTime to) {
  std::lock_guard lock(mu_);
  Expected<targetRT*> rt = targetLocked(target);
  if (!rt) return Fail(rt.error());
  // The selection is made under the lock, as comments can be added or removed by other calls.
  return CommentsBetween((*rt)->comments, from, to);
}

Expected<model::Comment> Engine::AddComment(const std::string& target, WallTime t,
                                            std::string_view text) {
  // Trimmed before the check, so text of blanks alone counts as empty and is refused before the
  // lock is taken.
  text = Trim(text);
  if (text.empty()) return Fail(CodedError(kErrBadParams, "the comment is empty"));
  std::lock_guard lock(mu_);
  Expected<targetRT*> rt = targetLocked(target);
  if (!rt) return Fail(rt.error());
  if (IsZero(t)) t = clock_->Now();
  // Text beyond kMaxCommentBytes is cut, not refused, so the returned comment can be shorter than
  // what was passed. The dirty flag set next marks this target's comments as changed.
  model::Comment c = AddCommentTo((*rt)->comments, target, t,
                                  CutBytes(std::string(text), kMaxCommentBytes), false);
  (*rt)->commentsDirty = true;
  return c;
}

Expected<void> Engine::RemoveComment(const std::string& id) {
  std::lock_guard lock(mu_);
  // The ID does not tell which target owns the comment, so the targets are searched in turn. The
  // search ends at the first match, and only that target is marked as changed.
  for (targetRT* rt : sortedTargets()) {
    auto it = std::find_if(rt->comments.begin(), rt->comments.end(),
                           [&](const model::Comment& c) { return c.ID == id; });
    if (it == rt->comments.end()) continue;
    rt->comments.erase(it);
    rt->commentsDirty = true;
    return {};
  }
  return Fail(Errorf(kErrNotFound, "no comment {}", id));
}

}  // namespace tarnd::core
