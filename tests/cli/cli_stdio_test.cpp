// quillon as a transfer helper: the line is its standard input and output,
// as when picocom or minicom runs it, or a shell at the far end of ssh.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli_support.h"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A tmux server of the test's own (its socket in the test's folder) running
// one program in a window of fixed size.
class Tmux {
 public:
  Tmux(const fs::path& dir, const fs::path& cwd, const std::string& command)
      : dir_(dir), socket_((dir / "tmux.sock").string()) {
    tmux({"new-session", "-d", "-s", "t", "-x", "160", "-y", "50", "-c", cwd.string(), command});
  }
  ~Tmux() { tmux({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "t", "-S", "-200"}); }
  // Waits until text shows count times.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit, std::size_t count = 1) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (occurrences(screen(), text) >= count) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket_});
    Process p(dir_, args, std::nullopt, {}, *findProgram("tmux"));
    p.wait(10s);
    return p.out();
  }

  fs::path dir_;
  std::string socket_;
};

// After a command picocom puts its terminal back and drops what was typed
// meanwhile, so keys sent on the heels of its "*** exit status" can be
// lost (seen on a loaded machine). It shows its settings (C-a C-v) once it
// reads keys again.
bool picocomReadsKeys(Tmux& tmux) {
  std::size_t shown = occurrences(tmux.screen(), "*** baud:");
  for (int probe = 0; probe < 10; ++probe) {
    tmux.keys({"C-a", "C-v"});
    if (tmux.waitFor("*** baud:", 1s, shown + 1)) return true;
  }
  return false;
}

TEST(CliHelper, PicocomRunsItToSendAndReceiveAgainstLrzsz) {
  for (const char* program : {"picocom", "socat", "tmux", "rz", "sz"}) {
    if (!findProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  TempDir dir("quillon-cli");
  fs::path nearDir = dir.subdir("near");
  fs::path farDir = dir.subdir("far");
  std::string a = (dir / "a").string();
  std::string b = (dir / "b").string();
  // A null-modem cable of two ptys; picocom on one end, lrzsz on the other.
  Process socat(dir.path(), {"-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, std::nullopt, {},
                *findProgram("socat"));
  for (int i = 0; i < 50 && !(fs::exists(a) && fs::exists(b)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(a) && fs::exists(b)) << socat.err();
  const Bytes up = fileBytes(200000, 1);
  const Bytes down = fileBytes(150000, 2);
  writeFile(nearDir / "up.bin", up);
  writeFile(farDir / "down.bin", down);

  std::string quillon = QUILLON_CLI_PATH;
  Tmux tmux(dir.path(), nearDir,
            "picocom -b 115200 --send-cmd '" + quillon + " send --stdio -p zmodem' --receive-cmd '" + quillon +
                " receive --stdio -p zmodem' " + a);
  ASSERT_TRUE(tmux.waitFor("Terminal ready", 10s)) << tmux.screen();

  // Upload: rz waits at the far end; Ctrl-A Ctrl-S asks for the file.
  PeerProcess rz(lrzsz::peer({"rz", "-b"}, b, farDir, dir / "rz.log"));
  tmux.keys({"C-a", "C-s"});
  ASSERT_TRUE(tmux.waitFor("*** file:", 5s)) << tmux.screen();
  tmux.keys({"up.bin", "Enter"});
  ASSERT_TRUE(rz.wait(30s).has_value()) << rz.logText();
  ASSERT_TRUE(tmux.waitFor("*** exit status: 0 ***", 10s)) << tmux.screen();
  EXPECT_TRUE(bytesEqual(up, readFile(farDir / "up.bin")));
  ASSERT_TRUE(picocomReadsKeys(tmux)) << tmux.screen();

  // Download: Ctrl-A Ctrl-R, no arguments; sz starts once the helper runs.
  tmux.keys({"C-a", "C-r"});
  ASSERT_TRUE(tmux.waitFor("*** file:", 5s, 2)) << tmux.screen();
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.waitFor("$ " + quillon + " receive", 5s)) << tmux.screen();
  std::this_thread::sleep_for(300ms);
  PeerProcess sz(lrzsz::peer({"sz", "-b", "down.bin"}, b, farDir, dir / "sz.log"));
  ASSERT_TRUE(sz.wait(30s).has_value()) << sz.logText();
  ASSERT_TRUE(tmux.waitFor("*** exit status: 0 ***", 10s, 2)) << tmux.screen();
  EXPECT_TRUE(bytesEqual(down, readFile(nearDir / "down.bin")));

  // The results show on picocom's terminal, through stderr.
  std::string screen = tmux.screen();
  EXPECT_TRUE(contains(screen, "send: complete")) << screen;
  EXPECT_TRUE(contains(screen, "receive: complete")) << screen;
}

// Copies from one descriptor to another until the end, keeping what passed.
class Relay {
 public:
  Relay(int from, int to, std::string* kept = nullptr)
      : thread_([from, to, kept] {
          char buffer[4096];
          for (;;) {
            ssize_t n = read(from, buffer, sizeof buffer);
            if (n <= 0) break;
            if (kept) kept->append(buffer, static_cast<std::size_t>(n));
            for (ssize_t done = 0; done < n;) {
              ssize_t w = write(to, buffer + done, static_cast<std::size_t>(n - done));
              if (w <= 0) return;
              done += w;
            }
          }
          close(to);
        }) {}
  ~Relay() { thread_.join(); }

 private:
  std::thread thread_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
};

TEST(CliHelper, OverTwoPipesOnlyProtocolBytesGoDownTheLine) {
  if (!findProgram("sz") || !findProgram("rz")) GTEST_SKIP() << "lrzsz is not installed";
  for (bool quillonSends : {false, true}) {
    SCOPED_TRACE(quillonSends ? "send to rz" : "receive from sz");
    TempDir dir("quillon-cli");
    fs::path nearDir = dir.subdir("near");
    fs::path farDir = dir.subdir("far");
    const Bytes bytes = fileBytes(300000, 3);
    writeFile((quillonSends ? nearDir : farDir) / "file.bin", bytes);
    // As over ssh: one pipe each way, with the test in between to see what
    // quillon writes to its stdout.
    Pipe toQuillon, fromQuillon, toPeer, fromPeer;
    std::vector<std::string> args{"--json", "-v", "-p", "zmodem"};
    if (quillonSends) {
      args.insert(args.begin(), {"send", "--port", "-"});
      args.push_back((nearDir / "file.bin").string());
    } else {
      args.insert(args.begin(), {"receive", "--stdio", "--dir", nearDir.string()});
    }
    std::string line;
    std::optional<int> ours, theirs;
    {
      // The relays end when the processes have gone (they outlive them here).
      Relay out(fromQuillon.read, toPeer.write, &line);
      Relay in(fromPeer.read, toQuillon.write);
      Process quillon(dir.path(), args, std::nullopt, {}, QUILLON_CLI_PATH, {},
                      Streams{toQuillon.read, fromQuillon.write});
      std::vector<std::string> peerArgs = quillonSends ? std::vector<std::string>{"-b"}
                                                       : std::vector<std::string>{"-b", "file.bin"};
      Process peer(dir.path(), peerArgs, std::nullopt, {}, *findProgram(quillonSends ? "rz" : "sz"), farDir,
                   Streams{toPeer.read, fromPeer.write});
      for (int fd : {toQuillon.read, fromQuillon.write, toPeer.read, fromPeer.write}) close(fd);
      ours = quillon.wait(30s);
      theirs = peer.wait(30s);
      ASSERT_EQ(ours, 0) << quillon.err();
      ASSERT_EQ(theirs, 0) << peer.err();
      // Everything quillon had to say went to stderr, as JSON.
      std::vector<Json> all = events(quillon.err());
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(at(all.back(), "result").string(), "complete");
      EXPECT_EQ(eventsOf(quillon.err(), "file").size(), 1u);
    }
    EXPECT_TRUE(bytesEqual(bytes, readFile((quillonSends ? farDir : nearDir) / "file.bin")));
    EXPECT_FALSE(line.empty());
    EXPECT_FALSE(contains(line, "\"event\"")) << "JSON went down the line";
    EXPECT_FALSE(contains(line, "quillon")) << "a message went down the line";
  }
}

// The settings of a terminal line as a test compares them.
struct TerminalState {
  termios t{};
  int flags = 0;
  bool operator==(const TerminalState& o) const {
    return t.c_iflag == o.t.c_iflag && t.c_oflag == o.t.c_oflag && t.c_cflag == o.t.c_cflag &&
           t.c_lflag == o.t.c_lflag && t.c_cc[VMIN] == o.t.c_cc[VMIN] && t.c_cc[VTIME] == o.t.c_cc[VTIME] &&
           cfgetospeed(&t) == cfgetospeed(&o.t) && flags == o.flags;
  }
};

TerminalState stateOf(int fd) {
  TerminalState s;
  tcgetattr(fd, &s.t);
  s.flags = fcntl(fd, F_GETFL);
  return s;
}

TEST(CliHelper, ATerminalLineIsLeftAsItWasFound) {
  if (!findProgram("rz") || !findProgram("rx")) GTEST_SKIP() << "lrzsz is not installed";
  enum class End { whole, signalled, peerCancels };
  struct Case {
    const char* what;
    const char* protocol;
    std::vector<std::string> peer;
    std::uint64_t baud;
    End end;
    int status;
  };
  const Case cases[] = {
      {"after a whole transfer", "zmodem", {"rz", "-b", "-y"}, 0, End::whole, 0},
      {"after SIGTERM", "zmodem", {"rz", "-b", "-y"}, 19200, End::signalled, 143},
      {"after the far end cancelled", "xmodem", {"rx", "-b", "got.bin"}, 19200, End::peerCancels, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineSimOptions options;
    options.baud = c.baud;
    LineSim line(options);
    TempDir dir("quillon-cli");
    fs::path farDir = dir.subdir("far");
    writeFile(dir / "file.bin", fileBytes(100000, 4));  // every byte value: a cooked line would change some
    // A line as a shell leaves its terminal: cooked, echoing, blocking.
    int fd = open(line.pathA().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetospeed(&t, B9600);
    cfsetispeed(&t, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    TerminalState before = stateOf(fd);

    // The sender first: the XModem receiver's first request must find it.
    Process quillon(dir.path(), {"send", "--stdio", "--json", "-p", c.protocol, (dir / "file.bin").string()},
                    std::nullopt, {}, QUILLON_CLI_PATH, {}, Streams{fd, fd});
    std::this_thread::sleep_for(300ms);
    PeerProcess peer(lrzsz::peer(c.peer, line.pathB(), farDir, dir / "peer.log"));
    if (c.end != End::whole) {
      ASSERT_TRUE(waitForBytes(quillon, 2048, 30s, true)) << quillon.err();
      if (c.end == End::signalled) quillon.signal(SIGTERM);
      if (c.end == End::peerCancels) kill(peer.pid(), SIGINT);
    }
    auto status = quillon.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << quillon.err();
    EXPECT_TRUE(stateOf(fd) == before) << "the terminal's settings were not put back";
    close(fd);
    // Raw while it ran: a cooked line would have changed the bytes.
    if (c.end == End::whole) {
      peer.wait(10s);
      EXPECT_TRUE(bytesEqual(readFile(dir / "file.bin"), readFile(farDir / "file.bin")));
    }
  }
}

}  // namespace
}  // namespace quillon::test
