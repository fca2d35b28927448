// One stop of a running transfer, watched from outside: the call returns in
// time, the channel's threads are gone, and from the moment it returned the
// channel sends nothing more down the line and writes nothing more to its
// file.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "interop/stop_watch.h"
#include "interop/stress_common.h"

namespace quillon::test::stress {

enum class StopCall { xferStop, closePort, dropCall };

// A test case per protocol, named after it.
struct ProtocolCase {
  ProtocolInfo protocol;
};
inline void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.protocol.name; }
inline std::vector<ProtocolCase> protocolCases() {
  std::vector<ProtocolCase> cases;
  for (const ProtocolInfo& p : kProtocols) cases.push_back({p});
  return cases;
}
inline std::string protocolCaseName(const ::testing::TestParamInfo<ProtocolCase>& info) {
  return info.param.protocol.name;
}

inline const char* callName(StopCall c) {
  switch (c) {
    case StopCall::xferStop: return "XferStop";
    case StopCall::closePort: return "ClosePort";
    case StopCall::dropCall: return "DropCall";
  }
  return "?";
}

inline int callExport(StopCall c, int channel) {
  switch (c) {
    case StopCall::xferStop: return XferStop(channel);
    case StopCall::closePort: return ClosePort(channel);
    case StopCall::dropCall: return DropCall(channel);
  }
  return 0;
}

// What a stop left, taken the moment the call returned.
struct StopMark {
  int channel = -1;
  bool wasBusy = false;
  int status = -1;
  Clock::time_point returned;
  std::size_t settled = 0;  // what the stopped end had sent, once the kernel had passed it all on
  fs::path file;            // the stopped receiver's file; empty for a sender
  bool fileExisted = false;
  Bytes fileAtReturn;
};

// When a stop comes, drawn for each round: a pause of up to 3 ms after the
// start (the opening exchange), the moment the receiver has stored a share
// of the file, or once it has all of it (the closing exchange, or after
// the end). Measured by progress, not time, so that a loaded machine moves
// nothing.
struct StopMoment {
  double share = -1;  // < 0: the pause instead
  std::chrono::microseconds pause{0};
};

inline StopMoment drawMoment(std::mt19937_64& rng) {
  StopMoment m;
  unsigned kind = static_cast<unsigned>(rng() % 10);
  if (kind < 2) {
    m.pause = std::chrono::microseconds(rng() % 3000);
  } else if (kind < 9) {
    m.share = std::uniform_real_distribution<double>(0.01, 0.99)(rng);
  } else {
    m.share = 1;
  }
  return m;
}

// Waits for the moment; the pair's receiver stores `received` of `size`.
inline void reachMoment(const StopMoment& m, const fs::path& received, std::size_t size, int sender, int receiver,
                        const std::function<void()>& poll = {}) {
  if (m.share < 0) {
    std::this_thread::sleep_for(m.pause);
    return;
  }
  auto target = static_cast<std::uintmax_t>(m.share * static_cast<double>(size));
  auto end = Clock::now() + std::chrono::seconds(30);
  while (sizeOr0(received) < target && busy(sender) && busy(receiver) && Clock::now() < end) {
    if (poll) poll();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Stops the channel with the call and checks what must hold at once.
inline StopMark stopNow(StopCall call, int channel, const fs::path& receivedFile) {
  StopMark m;
  m.channel = channel;
  m.file = receivedFile;
  m.wasBusy = busy(channel);
  auto began = Clock::now();
  EXPECT_EQ(callExport(call, channel), 1) << callName(call);
  m.returned = Clock::now();
  EXPECT_LT(m.returned - began, std::chrono::seconds(2)) << callName(call) << " did not return in time";
  m.status = GetXferStatus(channel);
  if (call == StopCall::xferStop) {
    EXPECT_TRUE(m.status == 1 || m.status == 6) << "status " << m.status;
  } else {
    EXPECT_EQ(m.status, 255);
  }
  EXPECT_FALSE(busy(channel));
  EXPECT_TRUE(threadsGone(channel));
  if (!receivedFile.empty() && fs::exists(receivedFile)) {
    m.fileExisted = true;
    m.fileAtReturn = readFile(receivedFile);
  }
  return m;
}

// Bytes a pty may still pass on after the call returned: the line's
// delivery delay on a loaded machine.
inline constexpr auto kDeliveryDelay = std::chrono::milliseconds(250);

// Strips what is allowed to leave the stopped end after the call (the
// modem's own hang-up); no function allows nothing.
using Allowed = std::function<std::string(std::string)>;
inline std::string strip(const Allowed& allowed, std::string bytes) {
  return allowed ? allowed(std::move(bytes)) : bytes;
}

// First half of the line check, before the application touches the stopped
// channel again: the relay passes on everything the kernel still holds of
// what the channel had written. On a line that is not paced, all of it must
// have come out within the delivery delay of the return.
inline void settleLine(StopMark& m, WatchedRelay& relay, int end, bool paced, const Allowed& allowed = {}) {
  relay.pace(end, 0);
  m.settled = relay.settle(end);
  if (paced) return;
  std::string late = strip(allowed, relay.between(end, relay.seenBy(end, m.returned + kDeliveryDelay), m.settled));
  EXPECT_TRUE(late.empty()) << late.size() << " bytes left the stopped channel well after the call had returned";
}

// Second half, after the application has used the stopped channel's port
// again (read it, reopened it): none of that sent anything the stopped
// transfer had left behind. The stopped receiver's file is as it was.
inline void checkQuietAfter(const StopMark& m, WatchedRelay& relay, int end, const Allowed& allowed = {}) {
  relay.settle(end);
  std::string late = strip(allowed, relay.beyond(end, m.settled));
  EXPECT_TRUE(late.empty()) << late.size() << " bytes of the stopped transfer left on a later call";
  if (m.file.empty()) return;
  EXPECT_EQ(fs::exists(m.file), m.fileExisted);
  if (m.fileExisted && fs::exists(m.file)) {
    EXPECT_TRUE(bytesEqual(m.fileAtReturn, readFile(m.file))) << "the file changed after the call had returned";
  }
}

// The received file holds the start of what was sent, or all of it when the
// receiver completed.
inline void checkReceivedPrefix(const Bytes& sent, const fs::path& received, int receiverStatus) {
  if (!fs::exists(received)) return;
  Bytes got = readFile(received);
  ASSERT_LE(got.size(), sent.size());
  EXPECT_TRUE(bytesEqual(Bytes(sent.begin(), sent.begin() + static_cast<long>(got.size())), got));
  if (receiverStatus == 6) {
    EXPECT_EQ(got.size(), sent.size()) << "status 6 with a short file";
  }
}

// Reads and drops what waits at the channels' ports until both stay quiet
// for a moment: what a stopped conversation left is not the next one's.
inline void drainPorts(std::initializer_list<int> channels) {
  std::uint8_t buffer[4096];
  auto quietSince = Clock::now();
  while (Clock::now() - quietSince < std::chrono::milliseconds(50)) {
    bool got = false;
    for (int ch : channels) {
      unsigned int n = 0;
      ReceiveData(ch, buffer, sizeof buffer, &n);
      got = got || n > 0;
    }
    if (got) {
      quietSince = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// Ends a transfer that may still run (the far side of a stop), in time.
inline int endOther(int channel) {
  auto began = Clock::now();
  EXPECT_EQ(XferStop(channel), 1);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
  EXPECT_TRUE(threadsGone(channel));
  int status = GetXferStatus(channel);
  EXPECT_TRUE(status == 1 || status == 6) << "the far side ended with status " << status;
  return status;
}

}  // namespace quillon::test::stress
