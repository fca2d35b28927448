// What keeps the shared library's code mapped while a thread of its own
// runs. Each transfer thread takes a reference to the library (holdModule,
// on the caller's thread) and gives it back as the very last thing it does:
// its entry (quillonThreadEntry, thread.cpp) ends with a jump into dlclose,
// not a call, so dlclose returns straight into the system's thread start and
// no instruction of the library runs after the reference is gone. When it
// was the last reference, the library's unload step (module.cpp) runs inside
// that dlclose.
#pragma once

namespace quillon::platform {

// A new reference to the shared library holding this code, or null when the
// engine is linked into a program (module.cpp, which only the shared library
// has, provides the real one).
void* holdModule();

// Threads that hold a reference and have not given it back.
int threadsHoldingModule();

// Whether this processor has the entry's jump. Elsewhere a thread keeps its
// reference: once a transfer has run, the library stays mapped (and is not
// unloaded) for the rest of the process.
#if defined(__x86_64__) || defined(__aarch64__)
inline constexpr bool kModuleHoldReleasable = true;
#else
inline constexpr bool kModuleHoldReleasable = false;
#endif

}  // namespace quillon::platform

// The start routine of every thread the library makes.
extern "C" void* quillonThreadEntry(void* thread);
