// The comment list of one target: adding with the cap that keeps the list
// bounded, and selecting by time.
#pragma once

#include <string>
#include <vector>

#include "base/wall_time.h"
#include "model/comment.h"

namespace tarnd::core {

inline constexpr size_t kMaxComments = 5000;
inline constexpr size_t kMaxCommentBytes = 4000;

// Appends a new comment (fresh "m" id) and, above kMaxComments, removes the
// oldest automatic comment, or the oldest comment when none is automatic.
// Returns the new comment.
model::Comment AddCommentTo(std::vector<model::Comment>& list, const std::string& target,
                            WallTime t, std::string text, bool automatic);

// The comments with time in [from, to) (a zero end is open), by time.
std::vector<model::Comment> CommentsBetween(const std::vector<model::Comment>& list, WallTime from,
                                            WallTime to);

// `text` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string CutBytes(std::string text, size_t max);

}  // namespace tarnd::core
