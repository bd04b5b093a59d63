// Texts and exit codes that every command uses the same way, so that the
// command line speaks one language: Chinese parser messages, the package
// loader's messages on one line on a terminal, one exit code per kind of
// failure.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/exit_code.h"
#include "package/package.h"

namespace talvox::cli {

// The exit code of a package that was not loaded: 2 when the file could not be
// opened or read (messages 109 and 108), 1 when its contents were refused
// (110, 111).
int PackageLoadExitCode(int messageId);

// The loader's message dialog text on one line: the dialog frames the file
// name with blank lines ("无法打开固件！\n\n[%s]\n\n"), which a terminal shows as
// holes. Lines are trimmed and joined with one blank.
std::string OneLine(const std::string& text);

// The message for a package that was not loaded, with the system's reason for
// an I/O failure; on one line unless it goes into JSON, which keeps the exact
// text.
std::string PackageLoadError(const LoadOutcome& loaded, const std::string& path, bool asJson);

// A parser error (missing argument, unknown option or subcommand, wrong value
// ...; `what` is the parser's English message) in Chinese, without the hint to
// --help. `unknownCommand` is the word that names no subcommand where one is
// needed, or "".
std::string ParseErrorText(const std::string& what, const std::string& unknownCommand);

// The one shape of an error in JSON, for every command and the parser:
// {"error": TEXT, "exit_code": N}. Commands that run a job on a card add
// "result": null (no job ran), so that a script reading the last line's
// "result" sees that too (JobErrorJson).
nlohmann::json ErrorJson(const std::string& text, int exitCode);
nlohmann::json JobErrorJson(const std::string& text, int exitCode);
// A job's error for a package that was not loaded, with the system's own text
// of an I/O failure as "io_error_system".
nlohmann::json PackageJobErrorJson(const LoadOutcome& loaded, const std::string& path);

// A size limit as the help and the messages print it: "64 MiB", "128 KiB" or
// "131071 字节", from the constant itself.
std::string SizeText(uint64_t bytes);

// A JSON document as text. File names and device strings may hold bytes that
// are not UTF-8 (a Linux file name is any bytes); they become U+FFFD instead
// of the dump throwing and the command dying without its answer.
std::string JsonText(const nlohmann::json& doc, int indent = -1);

// A string from outside the tool (a USB descriptor, a device path) made safe
// for a terminal: control characters, escape sequences included, are shown as
// \xHH and bytes that are not UTF-8 as U+FFFD, so that nothing a device
// reports can move the cursor, retitle the window or hide a line.
std::string TerminalSafe(const std::string& text);

}  // namespace talvox::cli
