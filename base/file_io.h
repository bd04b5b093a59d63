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
#include <functional>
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
//
// With WriteMode::CreateOnly the new file takes the name only when nothing is
// there (a file, a link, a folder): the check and the naming are one step of
// the file system (link / renameat2 RENAME_NOREPLACE, MoveFileExW without
// MOVEFILE_REPLACE_EXISTING), so of two writers at once one fails with
// "文件已存在, 不会覆盖: PATH" and nothing of the other's is replaced.
enum class WriteMode { Replace, CreateOnly };
bool WriteFileAtomically(const std::string& path, const uint8_t* bytes, size_t size,
                         FileAccess access, std::string* error,
                         WriteMode mode = WriteMode::Replace);

// The text of a file that CreateOnly found already there.
std::string AlreadyExistsText(const std::string& path);

// How a reader opens its file. A caller that decides trust from what it reads
// (a key, a signature) may refuse to be led elsewhere by a link at the name.
struct ReadOptions {
  bool noFollow = false;  // a symbolic link at `path` is refused, not followed
};

// The one reader of the tool's small input files (a signature, a key, a
// card's state, a package, a flash image). The file is opened once, without
// waiting (a FIFO or a device put at the name is never waited on), its handle
// is checked to be a regular file, and at most `maxSize` + 1 bytes are read
// with the system's own read, so a file that grows while it is read is
// refused, not followed. Every failure (a missing file, a folder, a special
// file, a larger file, no permission, a read error of a failing disk or a
// dropped share) is false with *error in Chinese: "无法读取 PATH: REASON".
// Nothing here throws.
//
// *fault, when given, says which kind of failure it was, for a caller whose
// answer depends on it (the package loader's messages).
enum class ReadFault { None, Open, TooLarge, Read };
bool ReadFileBounded(const std::string& path, uint64_t maxSize, std::vector<uint8_t>* bytes,
                     std::string* error, ReadOptions options = {}, ReadFault* fault = nullptr);
bool ReadFileBounded(const std::string& path, uint64_t maxSize, std::string* text,
                     std::string* error, ReadOptions options = {}, ReadFault* fault = nullptr);

// Reads a regular file of any size front to back in pieces, opened and
// checked as ReadFileBounded does, handing each piece to `take` as it comes
// (for a log that only grows: the reader keeps what it needs, never the
// file). False with *error as above when the file cannot be opened or a read
// fails; `take` returning false stops the reading (true is returned).
bool ReadFileInPieces(const std::string& path,
                      const std::function<bool(const uint8_t* data, size_t size)>& take,
                      std::string* error, ReadOptions options = {});

// The text of a reading failure for `path` and the reason (a phrase in
// Chinese): "无法读取 PATH: REASON"; and the reason back out of such a text.
std::string ReadFailure(const std::string& path, const std::string& reason);
std::string ReadFailureReason(const std::string& path, const std::string& error);

}  // namespace talvox
