// The POSIX telephony line provider: Hayes AT-command data modems on serial
// ports, each one line device of the modems file (modem_devices.cpp). A
// worker thread reads the modems' result codes and, while a call is
// connected, carries its data between the modem's port and a pseudo-terminal
// whose other end becomes the channel's port (so the provider still sees the
// modem's "NO CARRIER" and carrier drops). Call events wait in a queue and
// reach the library's callback inside deliverLineEvents, on the thread that
// called lineInitialize, in the order they happened.
#include "platform/line_provider.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/posix/modem_devices.h"
#include "platform/posix/modem_line.h"
#include "platform/thread.h"

namespace quillon::platform {
namespace {

using modems::Line;
using modems::Phase;

// These codes have the top bit set, so they are negative as int32. Callers tell failure by a
// result below 0; 0 is immediate success and a positive result is the number of a request that
// completes later.
constexpr std::int32_t kErrBadDeviceId = static_cast<std::int32_t>(0x80000002u);
constexpr std::int32_t kErrInvalAddress = static_cast<std::int32_t>(0x80000007u);
constexpr std::int32_t kErrCallUnavail = static_cast<std::int32_t>(0x80000010u);
constexpr std::int32_t kErrInvalCallHandle = static_cast<std::int32_t>(0x80000018u);
constexpr std::int32_t kErrInvalCallState = static_cast<std::int32_t>(0x8000001Cu);
constexpr std::int32_t kErrInvalLineHandle = static_cast<std::int32_t>(0x8000002Bu);
constexpr std::int32_t kErrOperationFailed = static_cast<std::int32_t>(0x80000048u);
constexpr std::int32_t kErrResourceUnavail = static_cast<std::int32_t>(0x8000004Bu);
constexpr std::int32_t kErrStructureTooSmall = static_cast<std::int32_t>(0x8000004Du);
constexpr std::uint32_t kVarStringHeader = 24;  // the VARSTRING members before the text
constexpr int kMaxDeliveries = 64;                // per call of deliverLineEvents

// The lock guards what the worker shares with the library's calls: the lines, the event queue and
// the call counter. It is a default mutex, not recursive, so a function that holds it must not
// call another that takes it.
struct Provider {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // Read without the lock by deliverLineEvents, from any thread.
  std::atomic<bool> initialized{false};
  std::atomic<pthread_t> initThread{};
  LineCallback callback = nullptr;
  int deviceCount = 0;
  modems::Device devices[modems::kMaxDevices]{};
  Line lines[modems::kMaxDevices]{};
  modems::EventQueue events{};
  pthread_t worker{};
  bool workerRunning = false;
  std::atomic<bool> stopping{false};
  int wakeFd = -1;
  CallHandle lastCall = 0;
  std::int32_t lastRequest = 0;
};

constinit Provider provider;

class Locked {
 public:
  Locked() { pthread_mutex_lock(&provider.lock); }
  ~Locked() { pthread_mutex_unlock(&provider.lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Called with the lock held. After 0x7fffffff the count restarts at 1, because 0 or a negative
// number would read as something other than a pending request.
std::int32_t nextRequest() {
  provider.lastRequest = provider.lastRequest >= 0x7fffffff ? 1 : provider.lastRequest + 1;
  return provider.lastRequest;
}

// A handle is the device index plus 1, so device 2 has handle 3 and 0 never names a line. A closed
// line yields null as well. The caller holds the lock.
Line* lineOf(LineHandle handle) {
  if (handle == 0 || handle > static_cast<LineHandle>(provider.deviceCount)) return nullptr;
  Line& line = provider.lines[handle - 1];
  return line.open ? &line : nullptr;
}

Line* lineOfCall(CallHandle call) {
  if (call == 0) return nullptr;
  for (int i = 0; i < provider.deviceCount; ++i) {
    if (provider.lines[i].open && provider.lines[i].call == call) return &provider.lines[i];
  }
  return nullptr;
}

// Makes the eventfd readable so that poll in the worker returns at once and the next round builds
// its set from the changed lines. The write's result can be ignored: it fails for a full counter
// only when the descriptor is readable already.
void wakeWorker() {
  std::uint64_t one = 1;
  if (provider.wakeFd >= 0) (void)!write(provider.wakeFd, &one, sizeof one);
}

void* workerMain(void*) {
  while (!provider.stopping.load()) {
    // One slot for the wake descriptor and room for two per device; pollSet must not add more than
    // that for a line.
    pollfd fds[1 + 2 * modems::kMaxDevices];
    Line* owners[1 + 2 * modems::kMaxDevices];
    nfds_t n = 0;
    {
      Locked held;
      fds[n] = pollfd{provider.wakeFd, POLLIN, 0};
      owners[n++] = nullptr;
      for (int i = 0; i < provider.deviceCount; ++i) {
        n += modems::pollSet(provider.lines[i], fds + n, owners + n);
      }
    }
    // Waits without the lock, so that library calls can go on meanwhile. The 10 ms limit also
    // bounds how long runTimers is put off when no descriptor has anything to report.
    poll(fds, n, 10);
    Locked held;
    if (fds[0].revents & POLLIN) {
      std::uint64_t value;
      (void)!read(provider.wakeFd, &value, sizeof value);
    }
    // Starts at 1 because slot 0 is the wake descriptor, which has no owning line.
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents != 0) modems::service(*owners[i], fds[i].fd, fds[i].revents, provider.events);
    }
    for (int i = 0; i < provider.deviceCount; ++i) {
      if (provider.lines[i].open) modems::runTimers(provider.lines[i], provider.events);
    }
  }
  return nullptr;
}

// Must be called without the lock: the worker takes it in each round, so the join would never
// return if the caller held it. Clearing stopping afterwards lets a later lineInitialize start a
// new worker.
void stopWorker() {
  if (!provider.workerRunning) return;
  provider.stopping.store(true);
  wakeWorker();
  pthread_join(provider.worker, nullptr);
  provider.workerRunning = false;
  provider.stopping.store(false);
}

// Hangs the line's call up (waiting for the modem, at most a few seconds)
// and closes the port.
void closeLine(Line& line) {
  {
    Locked held;
    if (!line.open) return;
    modems::startHangup(line);
  }
  // 500 waits of 10 ms allow the hangup about 5 seconds. The lock is released between checks
  // because the worker needs it to carry the hangup on; with no worker running there is nothing to
  // wait for.
  for (int waited = 0; waited < 500; ++waited) {
    {
      Locked held;
      if (!provider.workerRunning || !modems::hangingUp(line)) break;
    }
    usleep(10000);
  }
  Locked held;
  // Events still queued for this line are dropped before it closes, so the callback does not hear
  // later of a line that is gone.
  provider.events.forget(line.instance);
  modems::closeModem(line);
}

// Refuses a number with any character outside the dial set, for example "12;3" or one holding a
// carriage return, which would end the modem command early. An empty string passes here;
// lineMakeCall rejects it itself.
bool dialable(const char* number) {
  for (const char* p = number; *p; ++p) {
    if (std::strchr("0123456789*#,+ABCDabcdPTWptw!@ -()", *p) == nullptr) return false;
  }
  return true;
}

}  // namespace

std::int32_t lineInitialize(LineAppHandle& app, LineCallback callback, const char*, std::uint32_t& deviceCount) {
  // A session still running is ended first, and before the lock is taken, since lineShutdown takes
  // it too.
  if (provider.initialized) lineShutdown(1);
  Locked held;
  provider.deviceCount = modems::readDevices(provider.devices, modems::kMaxDevices);
  for (Line& line : provider.lines) line = Line{};
  provider.events.clear();
  // lineShutdown keeps the eventfd, so a later session reuses it; only releaseLineProvider closes
  // it.
  if (provider.wakeFd < 0) provider.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (provider.wakeFd < 0) return kErrOperationFailed;
  if (pthread_create(&provider.worker, nullptr, workerMain, nullptr) != 0) return kErrOperationFailed;
  // The new worker may already be running, but it cannot look at the lines before this function
  // releases the lock.
  provider.workerRunning = true;
  provider.callback = callback;
  provider.initThread.store(pthread_self());
  provider.initialized.store(true);
  app = 1;
  deviceCount = static_cast<std::uint32_t>(provider.deviceCount);
  return 0;
}

std::int32_t lineNegotiateApiVersion(LineAppHandle, std::uint32_t device, std::uint32_t low,
                                     std::uint32_t high, std::uint32_t& version) {
  Locked held;
  if (!provider.initialized || device >= static_cast<std::uint32_t>(provider.deviceCount)) return kErrBadDeviceId;
  constexpr std::uint32_t kHighest = 0x30000;
  if (low > kHighest) return kErrOperationFailed;
  // Picks the highest version both sides accept: a range of 0x10003 to 0x30000 gives 0x30000, and
  // a high of 0x20000 gives 0x20000.
  version = high < kHighest ? high : kHighest;
  return 0;
}

std::int32_t lineGetDevCaps(LineAppHandle, std::uint32_t device, std::uint32_t, std::uint32_t,
                            std::uint32_t, DeviceCaps& caps) {
  Locked held;
  if (!provider.initialized || device >= static_cast<std::uint32_t>(provider.deviceCount)) return kErrBadDeviceId;
  const modems::Device& d = provider.devices[device];
  constexpr std::uint32_t kMediaInteractiveVoice = 0x4;
  // A device that is no data modem reports another media mode, which makes listDevice leave it out
  // of the modem list.
  caps.mediaModes = d.dataModem ? kMediaDataModem : kMediaInteractiveVoice;
  if (caps.nameCapacity > 0) {
    std::size_t n = std::strlen(d.name);
    // With a capacity of 50, at most 49 characters are copied and the NUL takes the last byte.
    if (n >= caps.nameCapacity) n = caps.nameCapacity - 1;
    std::memcpy(caps.lineName, d.name, n);
    caps.lineName[n] = '\0';
  }
  return 0;
}

std::int32_t lineOpen(LineAppHandle, std::uint32_t device, LineHandle& handle, std::uint32_t, std::uint32_t,
                      std::uintptr_t instance, std::uint32_t, std::uint32_t mediaModes, const CallParams&) {
  Locked held;
  if (!provider.initialized || device >= static_cast<std::uint32_t>(provider.deviceCount)) return kErrBadDeviceId;
  const modems::Device& d = provider.devices[device];
  Line& line = provider.lines[device];
  if (line.open || !d.dataModem || (mediaModes & kMediaDataModem) == 0) return kErrResourceUnavail;
  if (!modems::openModem(line, d.path)) return kErrResourceUnavail;
  // Set before the lock is released, so the worker cannot service the line without it. closeLine
  // uses the same value to find the line's queued events.
  line.instance = instance;
  handle = device + 1;
  wakeWorker();
  return 0;
}

std::int32_t lineGetIdText(LineHandle handle, std::uint32_t, CallHandle, CallSelect select,
                           std::uint32_t bufferSize, const char* deviceClass, IdText& out) {
  Locked held;
  Line* line = lineOf(handle);
  if (line == nullptr) return kErrInvalLineHandle;
  if (select != CallSelect::line || std::strcmp(deviceClass, "comm/datamodem/portname") != 0) {
    return kErrOperationFailed;
  }
  const char* name = provider.devices[handle - 1].portName;
  out.length = std::strlen(name);
  if (kVarStringHeader + out.length + 1 > bufferSize) return kErrStructureTooSmall;
  // A name that does not fit still returns 0 with the text unwritten. With a capacity of 10, nine
  // characters are copied and ten are not, so the caller has to compare length with capacity, as
  // listDevice does.
  if (out.length < out.capacity) std::memcpy(out.text, name, out.length + 1);
  return 0;
}

std::int32_t lineGetCallPort(LineHandle handle, std::uint32_t, CallHandle call, CallSelect select,
                             std::uint32_t, SerialPort& port) {
  Locked held;
  Line* line = lineOf(handle);
  if (line == nullptr) return kErrInvalLineHandle;
  if (select != CallSelect::call || line->call != call || call == 0) return kErrInvalCallHandle;
  int fd = modems::callPortDescriptor(*line);
  if (fd < 0) return kErrInvalCallState;
  port.fd = fd;
  port.outFd = fd;  // one descriptor both ways, as a device
  port.pair = false;
  port.inputIsStream = false;
  port.state = HandleState::open;
  port.pendingOffset = 0;
  port.pendingLength = 0;
  port.gone.store(false);
  return 0;
}

std::int32_t lineMakeCall(LineHandle handle, CallHandle& call, const char* destination, std::uint32_t,
                          const CallParams&) {
  Locked held;
  Line* line = lineOf(handle);
  if (line == nullptr) return kErrInvalLineHandle;
  if (destination == nullptr || *destination == '\0' || !dialable(destination)) return kErrInvalAddress;
  // A line carries one call at a time, so a new one needs an idle line whose modem is not marked
  // dead.
  if (line->phase != Phase::idle || line->dead) return kErrCallUnavail;
  // The handle is stored before dialing starts. Success here means only that the request was
  // accepted; the call's progress arrives as call-state events through deliverLineEvents.
  call = ++provider.lastCall;
  modems::dial(*line, call, destination, provider.events);
  wakeWorker();
  return nextRequest();
}

std::int32_t lineAnswer(CallHandle call) {
  Locked held;
  Line* line = lineOfCall(call);
  if (line == nullptr) return kErrInvalCallHandle;
  if (line->phase != Phase::offering) return kErrInvalCallState;
  modems::answer(*line);
  wakeWorker();
  return nextRequest();
}

std::int32_t lineDrop(CallHandle call) {
  Locked held;
  Line* line = lineOfCall(call);
  // closeTapi may pass 0 for a channel without a known call; lineOfCall finds no line for it and
  // nothing is hung up.
  if (line == nullptr) return kErrInvalCallHandle;
  if (line->phase == Phase::idle) return kErrInvalCallState;
  modems::startHangup(*line);
  wakeWorker();
  return nextRequest();
}

std::int32_t lineDeallocateCall(CallHandle call) {
  Locked held;
  Line* line = lineOfCall(call);
  if (line == nullptr) return kErrInvalCallHandle;
  if (line->phase != Phase::idle) return kErrInvalCallState;
  // From here on lineOfCall no longer finds the handle. Only an idle call can be released, so a
  // live one has to be dropped first.
  line->call = 0;
  return 0;
}

std::int32_t lineClose(LineHandle handle) {
  Line* line;
  {
    Locked held;
    line = lineOf(handle);
  }
  if (line == nullptr) return kErrInvalLineHandle;
  // Runs after the lock is released because closeLine takes it again. The pointer stays usable
  // since lines are elements of a fixed array.
  closeLine(*line);
  return 0;
}

std::int32_t lineShutdown(LineAppHandle) {
  if (!provider.initialized) return kErrOperationFailed;
  // The lines close while the worker still runs, as it carries out the hangups; stopping it first
  // would cut them short. Lines that are closed already return at once.
  for (int i = 0; i < provider.deviceCount; ++i) closeLine(provider.lines[i]);
  stopWorker();
  Locked held;
  provider.events.clear();
  provider.initialized.store(false);
  provider.callback = nullptr;
  return 0;
}

void releaseLineProvider() {
  // Once the worker has been joined, no other provider thread uses the lines or the eventfd, so
  // the rest runs without the lock. Unlike lineShutdown, this closes the ports without starting a
  // hangup.
  stopWorker();
  for (int i = 0; i < provider.deviceCount; ++i) modems::closeModem(provider.lines[i]);
  provider.events.clear();
  provider.initialized.store(false);
  provider.callback = nullptr;
  if (provider.wakeFd >= 0) close(provider.wakeFd);
  provider.wakeFd = -1;
}

void deliverLineEvents() {
  if (!provider.initialized.load() || !pthread_equal(pthread_self(), provider.initThread.load())) return;
  // The limit of 64 keeps a callback whose own calls queue new events from holding the caller here
  // without end; what remains waits for the next call.
  for (int i = 0; i < kMaxDeliveries; ++i) {
    modems::Event event;
    LineCallback callback;
    {
      Locked held;
      if (!provider.events.pop(event)) return;
      callback = provider.callback;
    }
    // Called without the lock, because the callback may itself call line functions that take it,
    // such as lineAnswer.
    if (callback) callback(event.call, kLineCallStateMessage, event.instance, event.state, event.mode, 0);
  }
}

bool isCommPortName(const char* name) { return name[0] != '\0'; }

// Only forgets the descriptors. Closing the old one, where needed, is up to the caller and has to
// come first, as its number is lost here.
void resetCallPort(SerialPort& port) {
  port.state = HandleState::invalid;
  port.fd = -1;
  port.outFd = -1;
  port.pendingOffset = 0;
  port.pendingLength = 0;
  port.gone.store(false);
}

}  // namespace quillon::platform
