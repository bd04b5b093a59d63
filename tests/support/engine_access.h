// The worker with its steps opened up: tests (and benchmarks) drive the
// stages, the commands and the open device one by one, which the product's
// front ends never do.
#pragma once

#include "engine/update_thread.h"

namespace talvox::test {

class EngineAccess : public CUSBUpdateThread {
 public:
  using CUSBUpdateThread::CUSBUpdateThread;

  using CUSBUpdateThread::IdentifyFlash;
  using CUSBUpdateThread::LoadFlashloader;
  using CUSBUpdateThread::LoadFlashloaderResource;
  using CUSBUpdateThread::ProgramFlash;
  using CUSBUpdateThread::ReachFlashloader;
  using CUSBUpdateThread::ReadBackSector;
  using CUSBUpdateThread::UnprotectFlash;

  using CUSBUpdateThread::FlashProgramSector;
  using CUSBUpdateThread::FlashRead;
  using CUSBUpdateThread::FlashReadId;
  using CUSBUpdateThread::FlashReadStatusRegister;
  using CUSBUpdateThread::SdpErrorStatus;
  using CUSBUpdateThread::SdpJumpAddress;
  using CUSBUpdateThread::SdpSkipDcdHeader;
  using CUSBUpdateThread::SdpWriteFile;
  using CUSBUpdateThread::SendCommand;

  using CUSBUpdateThread::CloseDevice;
  using CUSBUpdateThread::device;
  using CUSBUpdateThread::OpenDevice;
  using CUSBUpdateThread::SetDevicePath;
};

}  // namespace talvox::test
