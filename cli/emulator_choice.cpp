// Whether this build can run the downloaded flashloader in the emulator: only
// when the emulator library (libunicorn) was there at build time.
#include "cli/commands.h"

#ifdef TALVOX_HAS_EMULATOR
#include "card/emulator/flashloader_emulator.h"
#endif

namespace talvox::cli {

CardCpuFactory FlashloaderEmulatorIfBuilt(const std::string& romState) {
#ifdef TALVOX_HAS_EMULATOR
  RomState state;
  if (!ParseRomState(romState, &state)) return nullptr;
  return FlashloaderEmulatorFactory(state);
#else
  (void)romState;
  return nullptr;
#endif
}

}  // namespace talvox::cli
