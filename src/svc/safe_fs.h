// Root-owned files made and removed without being fooled by links.
//
// The service's installer runs as root on paths below folders a user might
// reach. These helpers never follow a symbolic link at the final path
// component, write through an exclusive temporary file that is synced and
// renamed into place, set owner and mode on the open descriptor, and refuse a
// parent folder that anyone but root can write (someone could swap a path
// component under us). Errors name the path and the failed step.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace tarnd::svc {

// Creates `dir` and its missing parents with `mode`; an existing component
// that is a symbolic link or not a folder is refused.
[[nodiscard]] Expected<void> MakeDirs(const std::string& dir, mode_t mode);

// Fails unless `dir` is a real folder (not a link) owned by root that
// neither its group nor others can write.
[[nodiscard]] Expected<void> CheckRootOnlyDir(const std::string& dir);

// CheckRootOnlyDir for `dir`, and every folder above it up to and including
// `top` ("" stands for "/") must be owned by root and writable by no one
// else (a link up there is judged by the folder it leads to): whoever may
// write any of them could swap `dir` for a folder of their own.
[[nodiscard]] Expected<void> CheckRootOnlyPath(const std::string& dir, const std::string& top);

// Writes a file at `path` atomically: `fill` writes the content to a new
// temporary file in the same folder (O_EXCL, O_NOFOLLOW), which gets owner
// `uid`:`gid` and `mode` on its descriptor, is synced and renamed over
// `path` (a link at `path` is replaced, never followed). The parent folder
// must pass CheckRootOnlyDir. On failure nothing is left behind.
[[nodiscard]] Expected<void> WriteFileSafely(const std::string& path, mode_t mode, uid_t uid,
                                             gid_t gid,
                                             const std::function<Expected<void>(int fd)>& fill);
[[nodiscard]] Expected<void> WriteFileSafely(const std::string& path, mode_t mode, uid_t uid,
                                             gid_t gid, std::string_view content);

// Writes all of `data` to `fd`.
[[nodiscard]] Expected<void> WriteAll(int fd, std::string_view data);

// Copies the regular file `from` into `fd`.
[[nodiscard]] Expected<void> CopyInto(const std::string& from, int fd);

// Opens `path` for appending (created with `mode` when missing) without
// following a link, checks it is a regular file, and sets owner and mode on
// the descriptor. The parent must pass CheckRootOnlyDir.
[[nodiscard]] Expected<void> SecureAppendFile(const std::string& path, mode_t mode, uid_t uid,
                                              gid_t gid);

// Removes the directory entry at `path` (a link itself, never its target);
// absence is no error; a folder is left alone and reported.
[[nodiscard]] Expected<void> RemoveEntry(const std::string& path);

// Removes the folder `dir` and everything in it without following links
// (a link inside is removed, its target stays); absence is no error.
[[nodiscard]] Expected<void> RemoveTree(const std::string& dir);

}  // namespace tarnd::svc
