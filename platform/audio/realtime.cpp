/*
 * Raises the calling thread's scheduling through a ladder of attempts, stopping at the first that
 * succeeds. It tries SCHED_FIFO directly, then real-time granted by RealtimeKit over the D-Bus
 * system bus, then a lower niceness, set directly, through RealtimeKit, or limited to what
 * RLIMIT_NICE allows. Each system operation is a free function returning 0 or an errno value,
 * gathered into a SchedulingCalls table so raise_thread can run against replacements. Kit wraps
 * one private bus connection, and kit_limits, kit_realtime and kit_high_priority each open and
 * close their own.
 */
#include "platform/audio/realtime.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dbus/dbus.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hal {

namespace {

constexpr const char* kKitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kKitPath = "/org/freedesktop/RealtimeKit1";
// Each blocking bus call waits at most one second, so an absent or hung service delays each
// request by at most that much.
constexpr int kKitTimeoutMs = 1000;

// Acts only on the calling thread, which is why set_fifo in the table takes no thread id.
int set_fifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

int set_nice(pid_t tid, int nice) {
  // With PRIO_PROCESS and a kernel thread id, Linux changes the niceness of that one thread.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 0 : errno;
}

int get_nice(pid_t tid, int* nice) {
  // getpriority can legitimately return -1, so errno is cleared first and checked instead of the
  // return value.
  errno = 0;
  const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return errno;
  *nice = n;
  return 0;
}

uint64_t soft_limit(int resource) {
  rlimit r{};
  if (getrlimit(resource, &r) != 0) return 0;
  // An unlimited soft limit maps to UINT64_MAX and a failed query maps to 0.
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(r.rlim_cur);
}

uint64_t nice_limit() { return soft_limit(RLIMIT_NICE); }
uint64_t rttime_limit() { return soft_limit(RLIMIT_RTTIME); }

int set_rttime(uint64_t usec) {
  rlimit r{};
  // Sets soft and hard limits together. Without privilege a hard limit can only be lowered, so
  // this succeeds only when usec is at or below the current hard limit.
  r.rlim_cur = r.rlim_max = static_cast<rlim_t>(usec);
  return setrlimit(RLIMIT_RTTIME, &r) == 0 ? 0 : errno;
}

// One call to RealtimeKit on a private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS
// names another): nothing of the bus stays open in the caller's thread or process.
class Kit {
public:
  // Uses a private connection, so closing it in the destructor cannot disturb other users of the
  // bus in the process. Exit-on-disconnect is turned off so that losing the bus never ends the
  // process.
  Kit() {
    dbus_error_init(&err_);
    bus_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err_);
    if (bus_) dbus_connection_set_exit_on_disconnect(bus_, FALSE);
  }
  ~Kit() {
    if (bus_) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
    dbus_error_free(&err_);
  }
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  // 0, or an errno value for the refusal.
  int call(DBusMessage* m, DBusMessage** reply) {
    // A failed connect surfaces on the first call, not in the constructor.
    if (!bus_) return ENOTCONN;
    if (!m) return ENOMEM;
    // Clears any error left by the constructor or an earlier call, so the name test below sees
    // only this call's error.
    dbus_error_free(&err_);
    DBusMessage* r = dbus_connection_send_with_reply_and_block(bus_, m, kKitTimeoutMs, &err_);
    // call takes ownership of m and releases it whether or not the send succeeded.
    dbus_message_unref(m);
    // Only an access-denied refusal maps to EPERM; timeouts, an absent service and every other
    // error become EIO.
    if (!r) return dbus_error_has_name(&err_, DBUS_ERROR_ACCESS_DENIED) ? EPERM : EIO;
    // When reply is given, the caller owns the returned message and must unref it.
    if (reply) {
      *reply = r;
    } else {
      dbus_message_unref(r);
    }
    return 0;
  }

  // An integer property, whatever its width.
  int property(const char* name, int64_t* out) {
    DBusMessage* m =
        dbus_message_new_method_call(kKitName, kKitPath, "org.freedesktop.DBus.Properties", "Get");
    const char* iface = kKitName;
    // When m is null the append is skipped and call reports ENOMEM.
    if (m && !dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                                       DBUS_TYPE_INVALID)) {
      dbus_message_unref(m);
      return ENOMEM;
    }
    DBusMessage* r = nullptr;
    if (const int e = call(m, &r); e != 0) return e;
    int e = EPROTO;
    DBusMessageIter it, v;
    // The Get reply carries a variant; int32 and int64 contents are accepted, and any other type
    // leaves EPROTO.
    if (dbus_message_iter_init(r, &it) &&
        dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &v);
      switch (dbus_message_iter_get_arg_type(&v)) {
      case DBUS_TYPE_INT32: {
        dbus_int32_t x;
        dbus_message_iter_get_basic(&v, &x);
        *out = x;
        e = 0;
        break;
      }
      case DBUS_TYPE_INT64: {
        dbus_int64_t x;
        dbus_message_iter_get_basic(&v, &x);
        *out = x;
        e = 0;
        break;
      }
      default:
        break;
      }
    }
    dbus_message_unref(r);
    return e;
  }

  int thread_call(const char* method, pid_t tid, int type, const void* value) {
    DBusMessage* m = dbus_message_new_method_call(kKitName, kKitPath, kKitName, method);
    // The thread id is sent as a 64-bit unsigned integer, followed by one argument whose D-Bus
    // type and address the caller supplies.
    const dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
    if (m &&
        !dbus_message_append_args(m, DBUS_TYPE_UINT64, &thread, type, value, DBUS_TYPE_INVALID)) {
      dbus_message_unref(m);
      return ENOMEM;
    }
    return call(m, nullptr);
  }

private:
  DBusError err_;
  DBusConnection* bus_ = nullptr;
};

// Reads all three limits over one connection; the first failure returns its error and leaves out
// untouched.
int kit_limits(SchedulingCalls::KitLimits* out) {
  Kit kit;
  int64_t prio = 0, nice = 0, rttime = 0;
  if (const int e = kit.property("MaxRealtimePriority", &prio); e != 0) return e;
  if (const int e = kit.property("MinNiceLevel", &nice); e != 0) return e;
  if (const int e = kit.property("RTTimeUSecMax", &rttime); e != 0) return e;
  // Priority and niceness are narrowed to int, while RTTimeUSecMax keeps its 64 bits.
  out->max_priority = static_cast<int>(prio);
  out->min_nice = static_cast<int>(nice);
  out->rttime_usec_max = rttime;
  return 0;
}

int kit_realtime(pid_t tid, int priority) {
  // The priority is sent as an unsigned 32-bit value, and the niceness in kit_high_priority as a
  // signed one.
  const dbus_uint32_t p = static_cast<dbus_uint32_t>(priority);
  return Kit().thread_call("MakeThreadRealtime", tid, DBUS_TYPE_UINT32, &p);
}

int kit_high_priority(pid_t tid, int nice) {
  const dbus_int32_t n = nice;
  return Kit().thread_call("MakeThreadHighPriority", tid, DBUS_TYPE_INT32, &n);
}

// The lowest niceness RLIMIT_NICE lets an unprivileged thread set (20 - limit), within -20..19.
int lowest_nice_allowed(uint64_t limit) {
  if (limit == UINT64_MAX) return -20;
  // Worked values: a limit of 30 gives 20 − 30 = −10; a limit of 0 gives 20, clamped to 19; limits
  // above 40 are capped first, so 50 gives −20.
  return std::clamp(20 - static_cast<int>(std::min<uint64_t>(limit, 40)), -20, 19);
}

} // namespace

const char* scheduling_name(Scheduling s) {
  switch (s) {
  case Scheduling::RealTime:
    return "real-time";
  case Scheduling::RealTimeKit:
    return "real-time through RealtimeKit";
  case Scheduling::Nice:
    return "raised priority";
  case Scheduling::Unchanged:
    break;
  }
  return "normal priority";
}

// Fills every slot of the table, so raise_thread calls them without null checks.
SchedulingCalls system_scheduling_calls() {
  SchedulingCalls c;
  c.set_fifo = &set_fifo;
  c.set_nice = &set_nice;
  c.get_nice = &get_nice;
  c.nice_limit = &nice_limit;
  c.rttime_limit = &rttime_limit;
  c.set_rttime = &set_rttime;
  c.kit_limits = &kit_limits;
  c.kit_realtime = &kit_realtime;
  c.kit_high_priority = &kit_high_priority;
  return c;
}

SchedulingResult raise_thread(int priority, int nice) {
  // SYS_gettid gives the kernel thread id that set_nice and RealtimeKit address, which
  // pthread_self does not.
  return raise_thread(priority, nice, system_scheduling_calls(),
                      static_cast<pid_t>(syscall(SYS_gettid)));
}

SchedulingResult raise_thread(int priority, int nice, const SchedulingCalls& c, pid_t tid) {
  // Direct SCHED_FIFO needs no bus round trip, so it is tried first.
  if (c.set_fifo(priority) == 0) return {Scheduling::RealTime, priority};

  SchedulingCalls::KitLimits kit{};
  // The limits are read once and reused for both the real-time and the niceness steps; on failure
  // they stay zero and have_kit is false.
  const bool have_kit = c.kit_limits(&kit) == 0;
  if (have_kit && kit.max_priority > 0) {
    // RealtimeKit grants only to a process whose real-time CPU time is bounded within its own
    // bound, so that a runaway thread is stopped by the kernel instead of freezing the machine.
    const uint64_t bound = static_cast<uint64_t>(std::max<int64_t>(kit.rttime_usec_max, 0));
    // Example: with RTTimeUSecMax 200000 and a current soft limit of 500000, the limit is first
    // lowered to 200000, and the request is skipped if that is refused. An unlimited limit reads
    // as UINT64_MAX and must also be lowered.
    const bool bounded = bound > 0 && (c.rttime_limit() <= bound || c.set_rttime(bound) == 0);
    // The request is capped at the service's maximum: asking for 70 with a maximum of 20 asks for
    // and reports 20.
    const int granted = std::min(priority, kit.max_priority);
    if (bounded && c.kit_realtime(tid, granted) == 0) return {Scheduling::RealTimeKit, granted};
  }

  // The niceness: asked for directly, else from RealtimeKit, else the lowest the limit allows.
  int current = 0;
  // An unreadable niceness is taken as 0.
  if (c.get_nice(tid, &current) != 0) current = 0;
  // A requested niceness no lower than the current one is not a raise, so nothing changes.
  if (nice >= current) return {Scheduling::Unchanged, current};
  if (c.set_nice(tid, nice) == 0) return {Scheduling::Nice, nice};
  if (have_kit) {
    // Never asks below the service's floor. With nice −10 and min_nice −15 it asks for −10; with
    // min_nice −5 it asks for −5, and only while that is still below current.
    const int asked = std::max(nice, kit.min_nice);
    if (asked < current && c.kit_high_priority(tid, asked) == 0) return {Scheduling::Nice, asked};
  }
  // The last step uses the requested niceness or the floor RLIMIT_NICE permits, whichever is
  // higher. For example, nice −10 with limit 25 gives max(−10, −5) = −5.
  const int lowest = std::max(nice, lowest_nice_allowed(c.nice_limit()));
  if (lowest < current && c.set_nice(tid, lowest) == 0) return {Scheduling::Nice, lowest};
  return {Scheduling::Unchanged, current};
}

} // namespace hal
