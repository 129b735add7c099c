#pragma once

namespace kp {

// whisper's worker threads for one transcription: one fewer than the cores the calling thread
// may run on, at least 1 and at most 8.
int transcriber_thread_count();

} // namespace kp
