#pragma once

#include "platform/audio/hardware.h"

namespace kp {

// Total channels of the device's streams in one scope (input or output); 0 when none.
UInt32 count_device_channels(AudioObjectID device, AudioObjectPropertyScope scope);

} // namespace kp
