// Reading the tool's input files with a size bound and writing its output
// files so that nothing of the user's is lost: every file the tool writes (a
// backup, an unpacked firmware, a package, a virtual card's state or flash)
// goes through WriteFileAtomically.
//
// The interface is portable; the write is platform code (file_io_posix.cpp,
// file_io_win32.cpp) because exclusive creation, not following links and
// flushing to the disk have no standard C++ form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvox {

// Who may read a new file. A virtual card's state is the owner's; a user's
// output gets what the process's umask gives, as any other program's.
enum class FileAccess { OwnerOnly, AsUmaskAllows };

// Writes `bytes` to `path` (UTF-8) so that `path` afterwards holds either its
// old contents or all the new ones, and nothing else is touched: the bytes go
// to a new file with a unique name in the same folder, created exclusively
// and never through a link someone placed there, are flushed to the disk and
// the file closed with its result checked, then renamed over `path`. On any
// failure the new file is removed and false returned with *error in Chinese,
// naming `path`; a `path` that is a folder is such a failure.
bool WriteFileAtomically(const std::string& path, const uint8_t* bytes, size_t size,
                         FileAccess access, std::string* error);

// Reads a regular file of at most `maxSize` bytes whole. A missing file, a
// folder, anything that is not a regular file (a device, a FIFO: never opened,
// so never waited on), a larger file or a failed read is false with *error in
// Chinese, naming the path.
bool ReadFileBounded(const std::string& path, uint64_t maxSize, std::vector<uint8_t>* bytes,
                     std::string* error);

}  // namespace talvox
