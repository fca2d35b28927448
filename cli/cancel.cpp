#include "cancel.h"

#include <cstring>

#include "QuillonWin32.h"

namespace quillon::cli {
namespace {

constexpr unsigned char kCan = 0x18;
constexpr int kZmodem = XferProtocolZmodem;
constexpr int kLastXmodem = XferProtocolYmodemG;  // XModem, -CRC, -1K, YModem, YModem-G
constexpr unsigned char kMark = 0x01;
constexpr char kKermitText[] = "Cancelled";

unsigned char toChar(unsigned value) { return static_cast<unsigned char>(value + 32); }

// A Kermit 'E' packet with the one-character check. The tool cannot know
// the packet number the transfer had reached; Kermit takes an error packet
// whatever its number.
std::vector<unsigned char> kermitError() {
  std::vector<unsigned char> packet{kMark};
  auto length = static_cast<unsigned>(std::strlen(kKermitText));
  packet.push_back(toChar(length + 3));  // number, type, check and the data
  packet.push_back(toChar(0));
  packet.push_back('E');
  for (const char* c = kKermitText; *c != '\0'; ++c) packet.push_back(static_cast<unsigned char>(*c));
  unsigned sum = 0;
  for (std::size_t i = 1; i < packet.size(); ++i) sum += packet[i];
  packet.push_back(toChar((sum + ((sum & 0xC0) >> 6)) & 0x3F));
  packet.push_back('\r');
  return packet;
}

}  // namespace

std::vector<unsigned char> cancelBytes(int protocolCode) {
  if (protocolCode <= kLastXmodem) return std::vector<unsigned char>(5, kCan);
  if (protocolCode == kZmodem) return std::vector<unsigned char>(16, kCan);
  return kermitError();
}

void tellFarEnd(int channel, int protocolCode) {
  std::vector<unsigned char> bytes = cancelBytes(protocolCode);
  unsigned sent = 0;
  SendData(channel, bytes.data(), static_cast<unsigned>(bytes.size()), &sent);
}

}  // namespace quillon::cli
