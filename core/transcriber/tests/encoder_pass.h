// What one of whisper's encoder passes costs with a given model: the yardstick against which
// the time a cancel takes is judged, on the CPU clock so that other work on the machine does
// not move it.
#pragma once

#include <string>

namespace kp::test {

// CPU seconds of this thread's time.
double thread_cpu_seconds();

// CPU seconds of one encoder pass over a 30 s window with the model at `path` on one thread
// (the calling one); a negative value when the model does not load.
double encoder_pass_cpu_seconds(const std::string& path);

} // namespace kp::test
