// Plays one of the NOR logic's chip-select frames on the SPI NOR model, as
// the FlexSPI controller puts it on the wire: opcode, address (most
// significant byte first), then the data.
#pragma once

#include <cstdint>
#include <vector>

#include "card/spi_nor.h"
#include "fl_nor.h"

namespace talvox {

inline void PlayNorFrame(SpiNorFlash& flash, const fl_nor_frame& frame) {
  // A part in its power-on (single-pad) mode sees a four-pad frame as two
  // clocks of a command byte: an incomplete command it ignores.
  if (frame.quad) return;
  flash.Select();
  uint8_t header[5] = {frame.opcode};
  for (uint8_t i = 0; i < frame.address_bytes && i < 4; ++i) {
    header[1 + i] = static_cast<uint8_t>(frame.address >> (8 * (frame.address_bytes - 1 - i)));
  }
  flash.Write(header, 1u + frame.address_bytes);
  if (frame.tx) flash.Write(frame.tx, frame.length);
  if (frame.rx) flash.Read(frame.rx, frame.length);
  flash.Deselect();
}

// A JESD216 SFDP table: the header, the basic flash parameter table (9
// DWORDs: density, and a 4 KB erase as erase type 1 with 20h) and, when
// fourByteSupport is given, the 4-byte address instruction table whose
// DWORD 1 is that value (erase type 1's 4-byte instruction 21h).
inline std::vector<uint8_t> SfdpTable(uint32_t capacityBytes, bool withFourByteTable,
                                      uint32_t fourByteSupport = 0) {
  std::vector<uint8_t> t(0x100, 0xFF);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, 0x50444653);  // "SFDP"
  t[4] = 6;              // revision 1.6
  t[5] = 1;
  t[6] = withFourByteTable ? 1 : 0;  // parameter headers - 1
  // Basic table: ID FF00, revision 1.6, 9 DWORDs at 0x30.
  const uint8_t basic[8] = {0x00, 6, 1, 9, 0x30, 0, 0, 0xFF};
  for (int i = 0; i < 8; ++i) t[8 + i] = basic[i];
  if (withFourByteTable) {
    const uint8_t four[8] = {0x84, 0, 1, 2, 0x60, 0, 0, 0xFF};
    for (int i = 0; i < 8; ++i) t[16 + i] = four[i];
    put32(0x60, fourByteSupport);
    put32(0x64, 0xFFFFFF21);
  }
  put32(0x30, 0xFFF920E5);                      // DWORD 1
  put32(0x34, capacityBytes * 8u - 1u);         // DWORD 2: density - 1 bits
  for (size_t at = 0x38; at < 0x4C; at += 4) put32(at, 0);
  put32(0x4C, 0xD810200C);                      // DWORD 8: 4 KB 20h, 64 KB D8h
  put32(0x50, 0x00000000);                      // DWORD 9
  return t;
}

}  // namespace talvox
