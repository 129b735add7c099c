#pragma once

#include "platform/audio/hardware.h"

#include <gtest/gtest.h>

namespace hal::testing {

// An I/O procedure on a device for the length of a test scope.
struct Proc {
  AudioObjectID device;
  AudioDeviceIOProcID id = nullptr;
  Proc(AudioObjectID dev, AudioDeviceIOProc fn, void* ctx) : device(dev) {
    EXPECT_EQ(AudioDeviceCreateIOProcID(dev, fn, ctx, &id), 0);
  }
  ~Proc() { AudioDeviceDestroyIOProcID(device, id); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  OSStatus start() { return AudioDeviceStart(device, id); }
  OSStatus stop() { return AudioDeviceStop(device, id); }
};

} // namespace hal::testing
