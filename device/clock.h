// Time as the engine and the virtual card see it. The engine's waits (500 ms
// between probes) and the virtual card's time-outs and timing model go through
// one Clock, so tests run on a virtual clock that advances instantly while the
// command line and the benchmarks use the real one.
#pragma once

#include <cstdint>

namespace talvox {

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since an arbitrary start.
  virtual uint64_t NowUs() = 0;
  virtual void SleepUs(uint64_t us) = 0;
  void SleepMs(uint32_t ms) { SleepUs(uint64_t{ms} * 1000); }
};

// The steady system clock; sleeping really sleeps.
Clock& SystemClock();

// A clock that only moves when somebody sleeps on it. Not thread-safe beyond
// one thread of control at a time (the in-process virtual card and the engine
// run on the same thread).
class VirtualClock : public Clock {
 public:
  uint64_t NowUs() override { return now_; }
  void SleepUs(uint64_t us) override { now_ += us; }

 private:
  uint64_t now_ = 0;
};

}  // namespace talvox
