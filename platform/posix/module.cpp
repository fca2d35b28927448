// The shared library's unload step, and the reference to the library that
// each of its threads holds (module_hold.h). Only libQuillonWin32.so has
// this file: a program that links the engine itself has no unload.
//
// Unloading (the dlclose that gives back the last reference) hands back what
// the library made for the channels and for telephony, so that load and
// unload cycles in one process leave nothing behind. No transfer thread runs
// then: each holds a reference until its very last instruction, so the
// unload comes after the last of them, perhaps inside its own dlclose.
// Threads are detached, not joined: they are past the library's code, and
// the loader's lock is held. The one thread the library still runs, the
// modem provider's, never holds a reference; it is stopped and joined here
// (it needs no lock of the loader to end, and the library is linked with
// -z now, so no symbol is bound lazily on its way out).
//
// At process exit the same step runs, unless a transfer thread still holds
// a reference (it may be anywhere then): nothing is done, and the system
// closes every descriptor anyway. A channel that a call of another thread
// still holds then (only exit can meet one) is left to the system too.
//
// This is the one POSIX file that sees the channel table: the unload is the
// library frame's own step.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include "channel/channel.h"
#include "channel/hold.h"
#include "platform/file.h"
#include "platform/line_provider.h"
#include "platform/posix/module_hold.h"
#include "platform/serial_port.h"

namespace quillon::platform {

void* holdModule() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&holdModule), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  // The library is loaded (this runs inside one of its exports), so this
  // only counts one more reference to it.
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

namespace {

void forgetThread(Thread& thread) {
  if (thread.started.load()) pthread_detach(static_cast<pthread_t>(thread.id.load()));
  thread.started.store(false);
}

void forgetEvent(Event& event) {
  if (event.created) close(event.fd);
  event.created = false;
  event.fd = -1;
}

// Everything a channel may hold once no transfer runs. An open port is
// closed as ClosePort would (its queued bytes get their moment to leave); a
// descriptor added to the channel's records is closed here too.
void releaseChannel(Channel& ch) {
  ChannelHold hold(ch, ChannelHold::IfFree{});
  if (!hold.held()) return;
  forgetThread(ch.xfer.workerThread);
  forgetThread(ch.xfer.watchdogThread);
  closeFile(ch.xfer.fileHandle);
  closePort(ch.portState.port);
  ch.portState.portOpen.store(0);
  forgetEvent(ch.xfer.stopEvent);
}

__attribute__((destructor)) void unloadLibrary() {
  if (threadsHoldingModule() > 0) return;
  for (Channel& ch : channelTable().channels) releaseChannel(ch);
  releaseLineProvider();
}

}  // namespace
}  // namespace quillon::platform
