// Win32 threads, events and engine time.
#include "platform/thread.h"

#include <windows.h>

namespace quillon::platform {
namespace {

static_assert(sizeof(DWORD) <= sizeof(unsigned long), "thread ID must fit its field");
static_assert(sizeof(SRWLOCK) == sizeof(Mutex) && sizeof(CONDITION_VARIABLE) == sizeof(Condition),
              "the lock and the condition are one pointer each");

SRWLOCK* native(Mutex& mutex) { return reinterpret_cast<SRWLOCK*>(&mutex.srw); }
CONDITION_VARIABLE* native(Condition& condition) { return reinterpret_cast<CONDITION_VARIABLE*>(&condition.cv); }

// The module that holds this code, from the linker's symbol at its base.
extern "C" IMAGE_DOS_HEADER __ImageBase;
HMODULE thisModule() { return reinterpret_cast<HMODULE>(&__ImageBase); }

// Each thread owns one reference to the module, taken by startThread, so that
// an application's FreeLibrary while a transfer runs leaves the code mapped
// until the thread is done. The reference goes back in the same system call
// that ends the thread: when it is the last one the module is unmapped, and
// not one more instruction of it may run.
DWORD WINAPI trampoline(LPVOID raw) {
  Thread* thread = static_cast<Thread*>(raw);
  thread->main(thread->argument);
  FreeLibraryAndExitThread(thisModule(), 0);
}

std::uint64_t realMicros() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  std::uint64_t f = static_cast<std::uint64_t>(frequency.QuadPart);
  std::uint64_t c = static_cast<std::uint64_t>(counter.QuadPart);
  // Split so that the product cannot overflow.
  return c / f * 1000000u + c % f * 1000000u / f;
}

}  // namespace

std::uint32_t engineToRealMs(std::uint32_t ms);  // shared with the serial backend
std::uint64_t realMs();

// Real milliseconds since an arbitrary start, at the counter's precision.
std::uint64_t realMs() { return realMicros() / 1000; }

// Real milliseconds for ms of engine time; never 0 for a non-zero time.
std::uint32_t engineToRealMs(std::uint32_t ms) {
  if (ms == 0) return 0;
  std::uint32_t real = ms / timeScale();
  return real == 0 ? 1 : real;
}

bool startThread(Thread& thread, void (*main)(void*), void* argument) {
  thread.main = main;
  thread.argument = argument;
  // The thread's reference, taken here on the caller's thread (inside an
  // export, so the module is surely loaded), not by the thread itself: by the
  // time a new thread runs its first step the application may have called
  // FreeLibrary already.
  HMODULE held = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&trampoline), &held)) {
    return false;
  }
  // Started suspended, so that the record is complete before the thread can
  // ask whether it is the current one.
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, trampoline, &thread, CREATE_SUSPENDED, &id);
  if (h == nullptr) {
    FreeLibrary(held);  // the caller holds the module too: this is never the last reference
    return false;
  }
  thread.handle = h;
  thread.id.store(id);
  thread.started.store(true, std::memory_order_release);
  ResumeThread(h);
  return true;
}

// A thread that ended through FreeLibraryAndExitThread is joined like any
// other: its handle stays valid until closed here.
void joinThread(Thread& thread) {
  if (!thread.started.load(std::memory_order_acquire)) return;
  WaitForSingleObject(static_cast<HANDLE>(thread.handle), INFINITE);
  CloseHandle(static_cast<HANDLE>(thread.handle));
  thread.handle = nullptr;
  thread.started.store(false, std::memory_order_release);
}

bool isCurrentThread(const Thread& thread) {
  return thread.started.load(std::memory_order_acquire) && GetCurrentThreadId() == thread.id.load();
}

void lock(Mutex& mutex) { AcquireSRWLockExclusive(native(mutex)); }
void unlock(Mutex& mutex) { ReleaseSRWLockExclusive(native(mutex)); }
void wait(Condition& condition, Mutex& mutex) {
  SleepConditionVariableSRW(native(condition), native(mutex), INFINITE, 0);
}
void wakeAll(Condition& condition) { WakeAllConditionVariable(native(condition)); }

bool ensureEvent(Event& event) {
  if (event.created) return true;
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return false;
  event.handle = h;
  event.created = true;
  return true;
}

void setEvent(Event& event) {
  if (event.created) SetEvent(static_cast<HANDLE>(event.handle));
}

void resetEvent(Event& event) {
  if (event.created) ResetEvent(static_cast<HANDLE>(event.handle));
}

bool waitEvent(Event& event, std::uint32_t ms) {
  if (!event.created) {
    sleepMs(ms);
    return false;
  }
  return WaitForSingleObject(static_cast<HANDLE>(event.handle), engineToRealMs(ms)) == WAIT_OBJECT_0;
}

std::uint64_t nowMs() { return realMicros() * timeScale() / 1000; }

void sleepMs(std::uint32_t ms) { Sleep(ms / timeScale()); }

}  // namespace quillon::platform
