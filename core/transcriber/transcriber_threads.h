#pragma once

namespace kp {

// The most threads whisper gets for one transcription: one fewer than the cores the calling
// thread may run on, at least 1 and at most 8. Other work on the machine lowers it further
// (below).
int transcriber_thread_count();

// The threads for one of whisper's graphs: the allowed cores that `others_running` runnable
// tasks of other work leave free, at least 1 and at most `max_threads`. ggml's threads wait
// for each other at every node by spinning, so a thread that shares its core with other work
// holds up all of them: on a busy machine one thread beats many.
int transcriber_threads_beside(int max_threads, int allowed_cores, double others_running);

} // namespace kp
