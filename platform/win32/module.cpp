// The module's entry point. Loading does no work. Unloading with FreeLibrary
// hands back what the library made for the channels, so that load and unload
// cycles in one process leave nothing behind.
//
// When the module is unloaded no transfer runs: each transfer thread holds a
// reference to the module until its last step (thread.cpp), so the unload
// comes after the last of them, perhaps from its own FreeLibraryAndExitThread.
// Joining a thread here could deadlock on the loader lock and is never
// needed; closing handles is safe. At process exit nothing is done: other
// threads may still be anywhere, and the system closes every handle anyway.
//
// This is the one platform file that sees the channel table: the unload is
// the library frame's own step, and only this platform has one.
#include <windows.h>

#include "channel/channel.h"
#include "platform/serial_port.h"

namespace quillon::platform {
namespace {

void closeIfMade(void*& handle) {
  if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
  handle = nullptr;
}

void forgetThread(Thread& thread) {
  if (thread.started.load()) closeIfMade(thread.handle);
  thread.started.store(false);
}

void forgetEvent(Event& event) {
  if (event.created) closeIfMade(event.handle);
  event.created = false;
}

// An open port is closed as ClosePort would (its queued bytes get their
// moment to leave); then the events made for it the first time it opened.
void forgetPort(SerialPort& port) {
  closePort(port);
  closeIfMade(port.ioEvent);
  closeIfMade(port.readEvent);
}

// Everything a channel may hold once no transfer runs; a handle added to
// the channel's records is closed here too.
void releaseChannel(Channel& ch) {
  forgetThread(ch.xfer.workerThread);
  forgetThread(ch.xfer.watchdogThread);
  closeFile(ch.xfer.fileHandle);
  forgetPort(ch.portState.port);
  forgetEvent(ch.xfer.stopEvent);
}

}  // namespace
}  // namespace quillon::platform

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // A null reserved pointer means FreeLibrary; anything else, process exit.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    for (quillon::Channel& ch : quillon::channelTable().channels) quillon::platform::releaseChannel(ch);
  }
  return TRUE;
}
