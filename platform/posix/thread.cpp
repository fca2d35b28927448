#include "platform/thread.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/posix/module_hold.h"

namespace quillon::platform {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "pthread_t must fit the handle field");
static_assert(sizeof(pthread_mutex_t) <= sizeof(Mutex::storage) && alignof(pthread_mutex_t) <= 8,
              "pthread_mutex_t must fit its field");
static_assert(sizeof(pthread_cond_t) <= sizeof(Condition::storage) && alignof(pthread_cond_t) <= 8,
              "pthread_cond_t must fit its field");

pthread_mutex_t* native(Mutex& mutex) { return reinterpret_cast<pthread_mutex_t*>(mutex.storage); }
pthread_cond_t* native(Condition& condition) { return reinterpret_cast<pthread_cond_t*>(condition.storage); }

// Threads that hold a reference to the shared library and have not given it
// back yet.
constinit std::atomic<int> holdingThreads{0};

}  // namespace

int threadsHoldingModule() { return holdingThreads.load(); }

// In a program the engine is part of the program: nothing to hold.
__attribute__((weak)) void* holdModule() { return nullptr; }

}  // namespace quillon::platform

// The thread's own steps; the hold it must give back (null for none) is the
// result. Outside the namespace so that the entry below can name it.
extern "C" __attribute__((visibility("hidden"))) void* quillonThreadBody(void* raw) {
  auto* thread = static_cast<quillon::platform::Thread*>(raw);
  // The creator fills in the record first, so that the thread can ask
  // whether it is the current one from its very first step.
  while (!thread->ready.load(std::memory_order_acquire)) sched_yield();
  thread->main(thread->argument);
  void* hold = thread->moduleHold;
  if (hold != nullptr && quillon::platform::kModuleHoldReleasable) quillon::platform::holdingThreads.fetch_sub(1);
  return quillon::platform::kModuleHoldReleasable ? hold : nullptr;
}

// quillonThreadEntry: runs quillonThreadBody, then gives the hold back by a
// jump into dlclose, whose return then goes straight to the caller of the
// start routine (the system's thread start): nothing of this library runs
// after the reference is gone. Written out by hand because a compiler's
// tail call is only an optimisation (none at -O0).
#if defined(__x86_64__)
asm(R"(
  .text
  .p2align 4
  .globl quillonThreadEntry
  .hidden quillonThreadEntry
  .type quillonThreadEntry, @function
quillonThreadEntry:
  .cfi_startproc
  endbr64
  subq $8, %rsp
  .cfi_def_cfa_offset 16
  call quillonThreadBody
  addq $8, %rsp
  .cfi_def_cfa_offset 8
  testq %rax, %rax
  je 1f
  movq %rax, %rdi
  jmp *dlclose@GOTPCREL(%rip)
1:
  ret
  .cfi_endproc
  .size quillonThreadEntry, .-quillonThreadEntry
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .p2align 2
  .globl quillonThreadEntry
  .hidden quillonThreadEntry
  .type quillonThreadEntry, %function
quillonThreadEntry:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  mov x29, sp
  bl quillonThreadBody
  ldp x29, x30, [sp], #16
  .cfi_def_cfa_offset 0
  cbz x0, 1f
  adrp x16, :got:dlclose
  ldr x16, [x16, :got_lo12:dlclose]
  br x16
1:
  ret
  .cfi_endproc
  .size quillonThreadEntry, .-quillonThreadEntry
)");
#else
// No jump here: the body keeps the hold (kModuleHoldReleasable).
extern "C" void* quillonThreadEntry(void* raw) { return quillonThreadBody(raw); }
#endif

namespace quillon::platform {
namespace {

std::uint64_t realMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + ts.tv_nsec / 1000;
}

}  // namespace

int engineToRealPollMs(std::uint32_t ms);  // shared with the serial backend

int engineToRealPollMs(std::uint32_t ms) {
  std::uint32_t scale = timeScale();
  if (ms == 0) return 0;
  // Rounds down but never to 0 for a nonzero wait, as poll would then return at once and a waiting
  // loop would spin: at scale 100, 250 ms becomes 2 and 50 ms becomes 1.
  std::uint32_t real = ms / scale;
  return static_cast<int>(real == 0 ? 1 : real);
}

bool startThread(Thread& thread, void (*main)(void*), void* argument) {
  thread.main = main;
  thread.argument = argument;
  thread.ready.store(false);
  // The reference is taken here, inside an export, where the library is
  // surely loaded: by the time the new thread runs, the application may
  // have unloaded it already.
  thread.moduleHold = holdModule();
  if (thread.moduleHold != nullptr) holdingThreads.fetch_add(1);
  pthread_t id;
  if (pthread_create(&id, nullptr, quillonThreadEntry, &thread) != 0) {
    // The caller's own reference remains: this is never the last one.
    if (thread.moduleHold != nullptr) {
      holdingThreads.fetch_sub(1);
      dlclose(thread.moduleHold);
      thread.moduleHold = nullptr;
    }
    return false;
  }
  thread.id.store(static_cast<unsigned long>(id));
  thread.started.store(true, std::memory_order_release);
  thread.ready.store(true, std::memory_order_release);
  return true;
}

void joinThread(Thread& thread) {
  if (!thread.started.load(std::memory_order_acquire)) return;
  pthread_join(static_cast<pthread_t>(thread.id.load()), nullptr);
  thread.started.store(false, std::memory_order_release);
}

bool isCurrentThread(const Thread& thread) {
  return thread.started.load(std::memory_order_acquire) &&
         pthread_equal(pthread_self(), static_cast<pthread_t>(thread.id.load()));
}

void lock(Mutex& mutex) { pthread_mutex_lock(native(mutex)); }
void unlock(Mutex& mutex) { pthread_mutex_unlock(native(mutex)); }
void wait(Condition& condition, Mutex& mutex) { pthread_cond_wait(native(condition), native(mutex)); }
void wakeAll(Condition& condition) { pthread_cond_broadcast(native(condition)); }

bool ensureEvent(Event& event) {
  if (event.created) return true;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  event.fd = fd;
  event.created = true;
  return true;
}

void setEvent(Event& event) {
  if (!event.created) return;
  std::uint64_t one = 1;
  while (write(event.fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void resetEvent(Event& event) {
  if (!event.created) return;
  std::uint64_t value;
  // Reading takes the whole counter, so one reset clears any number of sets. On an unset event the
  // nonblocking read fails with EAGAIN and the loop ends.
  while (read(event.fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool waitEvent(Event& event, std::uint32_t ms) {
  if (!event.created) {
    sleepMs(ms);
    return false;
  }
  // The eventfd stays readable until reset, which makes it manual-reset.
  std::uint64_t deadline = realMicros() + static_cast<std::uint64_t>(engineToRealPollMs(ms)) * 1000;
  for (;;) {
    pollfd p{event.fd, POLLIN, 0};
    std::uint64_t now = realMicros();
    // Recomputed after each signal so that interruptions don't lengthen the wait, and rounded up
    // so that it doesn't end early: 1 microsecond left still polls for 1 ms.
    int left = now >= deadline ? 0 : static_cast<int>((deadline - now + 999) / 1000);
    int r = poll(&p, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::uint64_t nowMs() { return realMicros() * timeScale() / 1000; }

void sleepMs(std::uint32_t ms) {
  std::uint64_t micros = static_cast<std::uint64_t>(ms) * 1000 / timeScale();
  timespec ts{static_cast<time_t>(micros / 1000000), static_cast<long>((micros % 1000000) * 1000)};
  // nanosleep writes the unslept rest back into ts, so an interrupted sleep resumes where it
  // stopped.
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

}  // namespace quillon::platform
