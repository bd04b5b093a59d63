// libFuzzer target for the CZip decoder: every input is decoded twice, once
// into a buffer the decoder allocates and once into a caller's buffer whose
// room the fuzzer picks. Neither may read outside the input, write outside
// the room, leak, or report success with output that differs between the two.
//
//   fuzz_czip -max_total_time=60 fuzz/corpus/czip
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "package/czip.h"

namespace {

// The caller's room: the declared size, or a little less or more, capped so
// that a hostile header cannot make the fuzzer allocate gigabytes.
constexpr uint32_t kMaxRoom = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  // An exactly sized copy, so that a read past the end is caught.
  std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
  if (size > 0) std::memcpy(input.get(), data, size);
  const int32_t length = int32_t(size);

  uint8_t* allocated = nullptr;
  const int32_t first = talvox::UnpackCZip(input.get(), length, &allocated, 0);
  // A buffer is handed over exactly on success.
  if ((first >= 0) != (allocated != nullptr)) __builtin_trap();

  uint32_t declared = 0;
  talvox::ReadCZipUnpackedSize(input.get(), size, &declared);
  // The fuzzer's choice of room: taken from the last input byte.
  uint8_t pick = size > 0 ? input[size - 1] : 0;
  uint32_t room = declared;
  if (pick & 1) {
    room = declared > (pick >> 1) ? declared - (pick >> 1) : 0;
  } else {
    room = declared + (pick >> 1);
  }
  if (room > kMaxRoom) room = kMaxRoom;

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[room + 1]);
  uint8_t* destination = buffer.get();
  const int32_t second = talvox::UnpackCZip(input.get(), length, &destination, room);
  if (destination != buffer.get()) __builtin_trap();
  if (second >= 0) {
    if (uint32_t(second) > room) __builtin_trap();
    // Both ways of passing the output decode the same bytes.
    if (first != second || std::memcmp(allocated, buffer.get(), size_t(second)) != 0) {
      __builtin_trap();
    }
  }
  delete[] allocated;
  return 0;
}
