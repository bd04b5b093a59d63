#include "cli/console.h"

#include <cstdint>
#include <iostream>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace talvox::cli {

void Utf8ToWideBuf::Put(unsigned char byte) {
  auto emit = [this](uint32_t cp) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      pending_.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      pending_.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      pending_.push_back(static_cast<char16_t>(cp));
    }
  };
  if (needed_ > 0) {
    if ((byte & 0xC0) == 0x80) {
      codePoint_ = (codePoint_ << 6) | (byte & 0x3F);
      if (--needed_ == 0) emit(codePoint_ > 0x10FFFF ? 0xFFFD : codePoint_);
      return;
    }
    emit(0xFFFD);  // the sequence broke off; this byte starts afresh
    needed_ = 0;
  }
  if (byte < 0x80) {
    emit(byte);
  } else if ((byte & 0xE0) == 0xC0) {
    codePoint_ = byte & 0x1F;
    needed_ = 1;
  } else if ((byte & 0xF0) == 0xE0) {
    codePoint_ = byte & 0x0F;
    needed_ = 2;
  } else if ((byte & 0xF8) == 0xF0) {
    codePoint_ = byte & 0x07;
    needed_ = 3;
  } else {
    emit(0xFFFD);
  }
}

void Utf8ToWideBuf::Flush() {
  if (pending_.empty()) return;
  sink_(pending_);
  pending_.clear();
}

Utf8ToWideBuf::int_type Utf8ToWideBuf::overflow(int_type c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  Put(static_cast<unsigned char>(c));
  if (c == '\n') Flush();
  return c;
}

std::streamsize Utf8ToWideBuf::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) Put(static_cast<unsigned char>(s[i]));
  Flush();
  return n;
}

int Utf8ToWideBuf::sync() {
  Flush();
  return 0;
}

#if defined(_WIN32)
namespace {

// Installs a wide writer on `stream` when `handle` is a console.
void UseConsole(std::ostream& stream, DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return;
  // Never freed: the stream writes through it until the process ends.
  auto* buffer = new Utf8ToWideBuf([handle](const std::u16string& text) {
    DWORD written = 0;
    WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  });
  stream.flush();
  stream.rdbuf(buffer);
}

}  // namespace

void SetUpConsoleOutput() {
  // For anything printed through C stdio: UTF-8 shows right on a console too.
  SetConsoleOutputCP(CP_UTF8);
  UseConsole(std::cout, STD_OUTPUT_HANDLE);
  UseConsole(std::cerr, STD_ERROR_HANDLE);
}
#else
void SetUpConsoleOutput() {}
#endif

}  // namespace talvox::cli
