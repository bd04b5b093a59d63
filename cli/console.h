// The command line's text output. Everything inside is UTF-8. On Windows a
// console shows it through WriteConsoleW, as UTF-16, whatever the console's
// code page; redirected output (a pipe or a file) stays UTF-8 bytes, which is
// what scripts and the tests read. Elsewhere nothing changes.
#pragma once

#include <functional>
#include <streambuf>
#include <string>

namespace talvox::cli {

// Sets up std::cout and std::cerr as above; call once at the start.
void SetUpConsoleOutput();

// A stream buffer that cuts UTF-8 into UTF-16 pieces for a wide sink, keeping
// a sequence that a write splits until its last byte has come. Invalid bytes
// become U+FFFD.
class Utf8ToWideBuf : public std::streambuf {
 public:
  using Sink = std::function<void(const std::u16string&)>;
  explicit Utf8ToWideBuf(Sink sink) : sink_(std::move(sink)) {}
  ~Utf8ToWideBuf() override { sync(); }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void Put(unsigned char byte);
  void Flush();
  Sink sink_;
  std::u16string pending_;     // converted, not yet written
  uint32_t codePoint_ = 0;     // the sequence being decoded
  int needed_ = 0;             // continuation bytes still expected
};

}  // namespace talvox::cli
