// Plays one of the NOR logic's chip-select frames on the SPI NOR model, as
// the FlexSPI controller puts it on the wire: opcode, address (most
// significant byte first), then the data.
#pragma once

#include <cstdint>

#include "card/spi_nor.h"
#include "fl_nor.h"

namespace talvox {

inline void PlayNorFrame(SpiNorFlash& flash, const fl_nor_frame& frame) {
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

}  // namespace talvox
