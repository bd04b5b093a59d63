// Appending one record to a log that several processes may write and that a
// crash or a full disk may interrupt: the result log of a factory line.
//
// The line goes to the end of the file in one write (POSIX O_APPEND, Windows
// FILE_APPEND_DATA with one WriteFile), so that two writers never interleave
// their bytes, and is flushed to the disk before this returns: a record that
// was reported written survives a power cut. A write cut short (a full disk,
// a process killed in the call) can leave the last line without its line end;
// the reader (engine/result_log.h) skips such a line and says so.
#pragma once

#include <string>

namespace talvox {

// Appends `line` and a line end to `path` (UTF-8), creating the file (and no
// folder) when it is not there; never follows a link placed at `path`. False
// with *error in Chinese, naming the path.
bool AppendLineDurably(const std::string& path, const std::string& line, std::string* error);

}  // namespace talvox
