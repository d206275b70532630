// ThreadSanitizer's runtime does not intercept pthread_mutex_clocklock, which
// libstdc++ uses for timed waits on std::timed_mutex; it would then miss those
// acquisitions and report every later unlock, and the races it can no longer
// order. Linked into the ThreadSanitizer build only, this definition takes the
// lock through pthread_mutex_timedlock, which the runtime does intercept.
#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace {

constexpr long kNanosPerSecond = 1'000'000'000;

// `deadline` on `clock`, moved to the real-time clock that timedlock reads.
timespec realtimeDeadline(clockid_t clock, const timespec& deadline) {
  timespec now{};
  timespec real{};
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  long long remaining = (deadline.tv_sec - now.tv_sec) * kNanosPerSecond +
                        (deadline.tv_nsec - now.tv_nsec);
  if (remaining < 0) remaining = 0;
  long long total = real.tv_nsec + remaining % kNanosPerSecond;
  return timespec{.tv_sec = real.tv_sec + time_t(remaining / kNanosPerSecond + total / kNanosPerSecond),
                  .tv_nsec = long(total % kNanosPerSecond)};
}

}  // namespace

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const timespec* deadline) {
  if (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC) return EINVAL;
  const timespec real = clock == CLOCK_REALTIME ? *deadline : realtimeDeadline(clock, *deadline);
  return pthread_mutex_timedlock(mutex, &real);
}
