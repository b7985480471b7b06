// The agent's work files ("tts.pho", "~temp", "~temp.wav"): opened for writing without following
// a symbolic link, and only when they are regular files, so that nothing placed in the folder can
// make Kavel write outside it. On Windows they are opened with CreateFileA, with no sharing.
#pragma once

#include <cerrno>

namespace platform {

// A full disk quota: EDQUOT where the system tells it apart from a full disk (ENOSPC).
#ifdef EDQUOT
inline constexpr int kErrorQuotaExceeded = EDQUOT;
#else
inline constexpr int kErrorQuotaExceeded = ENOSPC;
#endif

enum class WorkFileState { kUsable, kLink, kNotRegular };

// kUsable when `path` is absent or a regular file; kLink for a symbolic link (dangling or not);
// kNotRegular for a folder, a pipe, a device or a socket. Does not follow links.
WorkFileState workFileState(const char* path);

// Opens `path` for writing (creating it with mode 0644 less the umask), never through a symbolic
// link and never when it is not a regular file, and never blocking on a pipe. With `truncate` the
// file is emptied once it is known to be regular. Returns the descriptor (close-on-exec), or -1
// with errno set: ELOOP for a link, EINVAL for a file that is not regular, else the system's.
int openWorkFile(const char* path, bool truncate);

// Opens `path`, which must exist, for reading, never through a symbolic link (on Windows with no
// sharing while it is open). Returns the descriptor, or -1 with errno set (ELOOP for a link).
int openWorkFileForReading(const char* path);

// What to tell the user about a work file that is not usable, e.g. "\"~temp\" is a symbolic link;
// remove it". Empty for kUsable.
const char* workFileAdvice(WorkFileState state);

}  // namespace platform
