// Working state of the Kermit engine, one per channel.
#pragma once

#include <cstdint>

#include "protocols/wire/kermit.h"

namespace quillon {

struct KermitState {
  kermit::KermitParams params;
  std::uint8_t rxType;         // 'Q' when no packet was accepted
  std::int32_t rxSeq;
  std::uint8_t savedPacket[1000];
  std::int32_t savedLen;
  std::uint8_t fileBuffer[3000];
  std::int32_t fileBufLen;
  std::int32_t fileBufPos;
  std::int32_t encodedLen;     // of the data field built in packetBuffer (the file header's, a data packet's)
  std::int32_t packetFileBytes;
  std::int32_t atEndOfFile;
  std::uint16_t kermitState;   // 'S', 'F', 'D', 'Z' (sender); 'R', 'F', 'D', 'Z' (receiver)
  std::int32_t kermitSeq;
  std::int32_t fileIndex;      // sender: the list entry being sent
  std::uint64_t lastSendMs;    // sender: engine time of the last packet sent
  std::uint8_t lastAckType;    // receiver: type of the packet last acknowledged, 0 none
  std::int32_t lastAckSeq;
  char rxFileName[100];        // receiver: the name of the last file header
};

}  // namespace quillon
