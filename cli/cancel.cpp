#include "cancel.h"

#include <cstring>

#include "QuillonWin32.h"
#include "console.h"

namespace quillon::cli {
namespace {

constexpr unsigned char kCan = 0x18;
constexpr int kZmodem = XferProtocolZmodem;
constexpr int kYmodemG = XferProtocolYmodemG;
constexpr int kLastXmodem = kYmodemG;  // XModem, -CRC, -1K, YModem, YModem-G
constexpr unsigned char kMark = 0x01;
constexpr char kKermitText[] = "Cancelled";
// The end of line of every Kermit packet (the far end's and ours, unless it
// asked for another one: its answer is then waited for the whole bound).
constexpr unsigned char kKermitEol = '\r';

// The longest block or packet the line may still hold after the stop, and
// the longest answer to it: a 1K block and one byte, or two Kermit packets
// of 94 characters with MARK, end of line and a few pads.
constexpr unsigned kXmodemHeld = 1029 + 1;
constexpr unsigned kKermitHeld = 2 * 100;
// A far end on a busy machine may take this long to read a block and answer.
constexpr int kAnswerMs = 1000;
// How often the port is looked at meanwhile (no call of the library waits
// for input).
constexpr int kLookMs = 10;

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
  packet.push_back(kKermitEol);
  return packet;
}

// How the far end answers each block or packet of the transfer, when it
// does: what the tool waits for before its cancel. A ZModem or YModem-G
// receiver reads the stream as it comes and answers nothing; neither does
// an XModem sender until the tool has answered.
enum class Answer { none, anyByte, endOfLine };

Answer answerOf(int protocolCode, bool sending) {
  if (protocolCode > kZmodem) return Answer::endOfLine;  // Kermit, either way
  return sending && protocolCode < kYmodemG ? Answer::anyByte : Answer::none;
}

// The line time of what the line may hold and of the answer, at ten bits a
// byte, and the far end's time to answer.
int answerWaitMs(Answer answer, unsigned baud) {
  unsigned long long held = answer == Answer::endOfLine ? kKermitHeld : kXmodemHeld;
  unsigned long long lineMs = baud == 0 ? 0 : held * 10 * 1000 / baud;
  return kAnswerMs + static_cast<int>(lineMs);
}

// Follows what the far end says after the stop until it has answered: a
// byte of its (XModem), or a packet from its MARK to its end of line
// (Kermit; the end of line of a packet the transfer took may still wait).
class AnswerWatch {
 public:
  explicit AnswerWatch(Answer answer) : answer_(answer) {}
  bool answered(const unsigned char* data, unsigned count) {
    if (answer_ == Answer::anyByte) return count > 0;
    for (unsigned i = 0; i < count; ++i) {
      if (data[i] == kMark) marked_ = true;
      if (data[i] == kKermitEol && marked_) return true;
    }
    return false;
  }

 private:
  Answer answer_;
  bool marked_ = false;
};

}  // namespace

std::vector<unsigned char> cancelBytes(int protocolCode) {
  if (protocolCode <= kLastXmodem) return std::vector<unsigned char>(5, kCan);
  if (protocolCode == kZmodem) return std::vector<unsigned char>(16, kCan);
  return kermitError();
}

void tellFarEnd(int channel, int protocolCode, bool sending, unsigned baud) {
  std::vector<unsigned char> bytes = cancelBytes(protocolCode);
  Answer answer = answerOf(protocolCode, sending);
  if (answer != Answer::none) {
    // Until the far end has answered what the line still holds (or has had
    // the time to) it does not listen. What it says is dropped: the transfer
    // is over. What waits already is older than the stop: an answer the
    // transfer did not read, or the rest of one it took. An answer that came
    // in just before the stop is waited out to the bound: late, not lost.
    unsigned char heard[256];
    unsigned got = 0;
    do {
      ReceiveData(channel, heard, sizeof heard, &got);
    } while (got > 0);
    AnswerWatch watch(answer);
    double end = nowSeconds() + answerWaitMs(answer, baud) / 1000.0;
    for (;;) {
      ReceiveData(channel, heard, sizeof heard, &got);
      if (watch.answered(heard, got) || nowSeconds() >= end) break;
      if (got == 0) sleepMs(kLookMs);
    }
  }
  unsigned sent = 0;
  SendData(channel, bytes.data(), static_cast<unsigned>(bytes.size()), &sent);
}

}  // namespace quillon::cli
