// quillon: serial ports, file transfers and modem calls from the command line,
// through the thirty exports of the QuillonWin32 library.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>

#include "cable.h"
#include "common.h"
#include "demo.h"
#include "files.h"
#include "modem_cmd.h"
#include "ports_cmd.h"
#include "transfer_cmd.h"

namespace {

using namespace quillon::cli;

// The line options as typed; names only (the codes behind them are the
// library's business), turned into codes once parsing is done.
struct LineArgs {
  // Where the codes go once the names are known. It points to a struct that main owns, which must
  // outlive the parse.
  LineOptions* line;
  std::string parity = "none";
  std::string stopBits = "1";
  std::string flow = "keep";
};

// CLI11's own range checks print the limits of a double; these say what is meant.
CLI::Validator positive(const std::string& what) {
  return CLI::Validator(
      [what](std::string& text) -> std::string {
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an old value would
        // refuse a good number.
        errno = 0;
        unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        // strtoull alone would let some of these pass: it reads "9600x" as 9600 and stops at the
        // x, and it turns "-1" into a huge positive number. The first is caught by the text left
        // at end, the second by its sign.
        if (text.empty() || *end != '\0' || text[0] == '-' || errno != 0 || value == 0 || value > 0xFFFFFFFFull) {
          return text + " is not " + what + " (a whole number from 1 to 4294967295)";
        }
        return {};
      },
      "POSITIVE");
}

// CLI11's own folder check reads the name as UTF-8 on Windows; the tool's
// texts are in the code page the library takes.
CLI::Validator existingFolder() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (folderExists(text)) return {};
        return pathExists(text) ? "Directory is actually a file: " + text : "Directory does not exist: " + text;
      },
      "DIR");
}

// Adds the five line options to a subcommand. The parser writes the speed and the data bits
// straight into line, but parity, stop bits and flow go into a LineArgs as names, which the
// callback at the end turns into codes. Both line and all must therefore outlive the parse.
void addLineOptions(CLI::App* app, LineOptions& line, std::deque<LineArgs>& all) {
  // The maps are static because the callback runs after this function has returned and captures
  // only args.
  static const std::map<std::string, int> parity{{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
  static const std::map<std::string, int> stopBits = [] {
    std::map<std::string, int> codes;
    for (const StopBitsName& s : kStopBitsNames) codes[s.name] = s.code;
    return codes;
  }();
  // "keep" and "none" both give the library code 0, which leaves the port's
  // flow settings as they are; for the others the tool sets first what the
  // library's code leaves (FlowPreset).
  static const std::map<std::string, int> flow{{"keep", 0}, {"none", 0}, {"xonxoff", 1}, {"rtscts", 2}};
  static const std::map<std::string, FlowChoice> choice{{"keep", FlowChoice::keep},
                                                        {"none", FlowChoice::none},
                                                        {"xonxoff", FlowChoice::xonxoff},
                                                        {"rtscts", FlowChoice::rtscts}};
  // A deque keeps references to its elements valid when more are pushed at the end. The options
  // and the callback hold on to args, so a vector, which may move its elements when the next
  // subcommand adds its own, would leave them dangling.
  all.push_back(LineArgs{&line});
  LineArgs& args = all.back();
  app->add_option("--baud", line.baud, "line speed in bits per second")
      ->check(positive("a line speed in bits per second"))
      ->capture_default_str();
  app->add_option("--data-bits", line.dataBits, "bits per character")->check(CLI::Range(5, 8))->capture_default_str();
  app->add_option("--parity", args.parity, "none, odd, even, mark or space")
      ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}))
      ->capture_default_str();
  app->add_option("--stop-bits", args.stopBits, kStopBitsHelp)->check(CLI::IsMember(stopBits))->capture_default_str();
  app->add_option("--flow", args.flow, "keep (the port's own settings), none (off), xonxoff or rtscts")
      ->check(CLI::IsMember({"keep", "none", "xonxoff", "rtscts"}))
      ->capture_default_str();
  // Runs once this subcommand is parsed and its values are checked, so each at() finds its key. An
  // option that was not typed still holds its default name and gets a code too. The names allowed
  // above must match the keys of the maps, or at() throws.
  app->parse_complete_callback([&args] {
    args.line->parity = parity.at(args.parity);
    args.line->stopBits = stopBits.at(args.stopBits);
    args.line->flow = flow.at(args.flow);
    args.line->flowChoice = choice.at(args.flow);
  });
}

CLI::Option* addPort(CLI::App* app, std::string& port) {
  return app->add_option("--port", port, kPortHelp)->required();
}

// The options send and receive share.
void addTransferOptions(CLI::App* app, TransferArgs& args, std::deque<LineArgs>& all) {
  // Not required here, unlike in addPort, because --stdio can take its place; main checks the
  // combination after the parse.
  app->add_option("--port", args.port, kTransferPortHelp);
  auto* stdio = app->add_flag("--stdio", args.output.stdio, kStdioHelp);
  // CLI11 leaves an option whose group name is empty out of the help. The flag is still parsed, so
  // main can answer it.
  if (kStdioHelp[0] == '\0') stdio->group("");
  app->add_option("-p,--protocol", args.protocol, "xmodem, xmodem-crc, xmodem-1k, ymodem, ymodem-g, zmodem or kermit")
      ->check(CLI::IsMember(protocolNames()))
      ->capture_default_str();
  addLineOptions(app, args.line, all);
  app->add_flag("--json", args.output.json,
                std::string("one JSON object per event on stdout") + (kStdioHelp[0] ? " (stderr with --stdio)" : ""));
  app->add_flag("-v,--verbose", args.output.verbose, "the library's texts and each file's result on stderr");
  app->add_flag("-q,--quiet", args.output.quiet, "no progress and no texts; errors only");
}

}  // namespace

// Describes the commands to the parser, parses, checks for send and receive what the parser was
// not told, then runs the command chosen. CLI11 writes into the argument structs below by
// reference, so they have to stay in scope through the parse.
int main(int argc, char** argv) {
  std::deque<LineArgs> lineArgs;
  // Named here: CLI11 would take argv[0], on Windows the program's full path.
  CLI::App app{"quillon: serial ports, file transfers and modem calls through the QuillonWin32 library", "quillon"};
  // Exactly one subcommand: quillon alone is a usage error, and the dispatch at the end finds a
  // single match.
  app.require_subcommand(1);
  app.set_version_flag("--version", "quillon " QUILLON_VERSION);
  // Every message of the tool starts with its name, the parser's too.
  app.failure_message([](const CLI::App* parser, const CLI::Error& error) {
    return "quillon: " + CLI::FailureMessage::simple(parser, error);
  });

  TransferArgs send;
  auto* sendCmd = app.add_subcommand("send", "send files");
  addTransferOptions(sendCmd, send, lineArgs);
  sendCmd->add_option("files", send.files, "files to send, from any folders (no two of one name)")->required();

  TransferArgs receive;
  auto* receiveCmd = app.add_subcommand("receive", "receive files into a folder");
  addTransferOptions(receiveCmd, receive, lineArgs);
  receiveCmd->add_option("--dir", receive.dir, "folder for the received files")
      ->check(existingFolder())
      ->capture_default_str();
  receiveCmd->add_option("--as", receive.as, "file name for xmodem, xmodem-crc and xmodem-1k, which carry none");
  auto* overwrite = receiveCmd->add_flag("-y,--overwrite", receive.overwrite,
                                         "replace a file of the same name (default: keep both, as NAME.1.EXT)");
  receiveCmd->add_flag("--protect", receive.protect, "do not keep a received file whose name is taken (exit 1)")
      ->excludes(overwrite);
  receiveCmd->add_flag("--keep-case", receive.keepCase,
                       "keep a Kermit name in upper case as it came (default: A.BIN is stored as a.bin)");

  DemoArgs demo;
  auto* demoCmd = app.add_subcommand("demo", InProcessCable::demoHelp());
  // Not checked with positive() as the line options are: 0 means unlimited on the simulated line,
  // and runDemo refuses it for real ports.
  demoCmd->add_option("--baud", demo.baud, InProcessCable::baudHelp())->capture_default_str();
  // Takes "A,B" as well as "A B". Exactly two values are demanded, so the demo can index both
  // ports whenever the list is not empty.
  demoCmd->add_option("--ports", demo.ports, InProcessCable::portsHelp())
      ->expected(2)
      ->delimiter(',');
  demoCmd->add_option("--protocols", demo.protocols, "comma-separated protocols (default: all)")
      ->delimiter(',')
      ->check(CLI::IsMember(protocolNames()));
  // At least one, since the demo divides by this count to spread the sizes.
  demoCmd->add_option("--files", demo.files, "files in the batch")->check(CLI::Range(1, 30))->capture_default_str();
  demoCmd->add_option("--size", demo.size, "bytes of the largest file")
      ->check(CLI::Range(1LL, 100LL * 1024 * 1024))
      ->capture_default_str();
  demoCmd->add_option("--keep", demo.keep, "keep the sent and received files in this folder");

  auto* portsCmd = app.add_subcommand("ports", "list the serial devices of this machine");

  std::string termPort;
  LineOptions termLine;
  auto* termCmd = app.add_subcommand("term", "a raw terminal on a port (Ctrl-] quits)");
  addPort(termCmd, termPort);
  addLineOptions(termCmd, termLine, lineArgs);

  auto* modemsCmd = app.add_subcommand("modems", "list the data modems");

  CallArgs dial;
  auto* dialCmd = app.add_subcommand("dial", "dial a number on a modem, then a raw terminal over the call");
  dialCmd->add_option("number", dial.number, "phone number")->required();
  dialCmd->add_option("--modem", dial.modem, "modem index (see quillon modems)")->capture_default_str();
  dialCmd->add_option("--timeout", dial.timeoutSeconds, "seconds to wait for the connection")->capture_default_str();
  addLineOptions(dialCmd, dial.line, lineArgs);

  CallArgs answer;
  // Set before the option is added, because capture_default_str copies the value of that moment
  // into the help.
  answer.timeoutSeconds = 0;
  auto* answerCmd = app.add_subcommand("answer", "wait for a call on a modem, then a raw terminal over it");
  answerCmd->add_option("--modem", answer.modem, "modem index (see quillon modems)")->capture_default_str();
  answerCmd->add_option("--timeout", answer.timeoutSeconds, "seconds to wait for a call; 0 no limit")
      ->capture_default_str();
  addLineOptions(answerCmd, answer.line, lineArgs);

  std::vector<std::string> arguments;
  std::string argumentError;
  if (!commandLine(argc, argv, arguments, argumentError)) {
    std::fprintf(stderr, "quillon: %s\n", argumentError.c_str());
    return kExitUsage;
  }
  // These point into arguments, which must not change until the parse is over. The first entry has
  // to be the program's name, because CLI11 skips it.
  std::vector<const char*> argPointers;
  for (const auto& argument : arguments) argPointers.push_back(argument.c_str());
  prepareConsole();
  try {
    app.parse(static_cast<int>(argPointers.size()), argPointers.data());
  } catch (const CLI::ParseError& error) {
    // --help and --version also arrive here as a ParseError; exit() prints their text and returns
    // 0. Every other code of CLI11 becomes kExitUsage.
    return app.exit(error) == 0 ? kExitOk : kExitUsage;
  }

  for (auto [cmd, args] : {std::pair{sendCmd, &send}, std::pair{receiveCmd, &receive}}) {
    if (!*cmd) continue;
    // "--port -" means the same as --stdio, so the flag is set first and the checks below treat
    // both alike; giving both is no conflict.
    if (args->port == "-") args->output.stdio = true;
    std::string why;
    if (args->output.stdio && !prepareStandardStreamsLine(why)) {
      std::fprintf(stderr, "quillon: %s\n", why.c_str());
      return kExitUsage;
    }
    if (args->output.stdio && !args->port.empty() && args->port != "-") {
      std::fprintf(stderr, "quillon: --stdio and --port %s name two lines; give one\n", args->port.c_str());
      return kExitUsage;
    }
    if (!args->output.stdio && args->port.empty()) {
      std::fprintf(stderr, "quillon: --port is required%s\n",
                   kStdioHelp[0] ? " (or --stdio for standard input and output)" : "");
      return kExitUsage;
    }
    // The terminal program that made the connection has set the line up.
    for (const char* option : {"--baud", "--data-bits", "--parity", "--stop-bits", "--flow"}) {
      // Counts what was typed and not the value, so even an option given its default is refused.
      if (args->output.stdio && cmd->count(option) > 0) {
        std::fprintf(stderr, "quillon: %s does not go with --stdio: the line keeps the settings it has\n", option);
        return kExitUsage;
      }
    }
  }
  // Comes before a command starts, because the demo, for one, polls interrupted() to stop its
  // transfers and close its ports in order.
  installInterruptHandler();
  if (*sendCmd) return runSend(send);
  if (*receiveCmd) return runReceive(receive);
  if (*demoCmd) return runDemo(demo);
  if (*portsCmd) return runPorts();
  if (*termCmd) return runTerm(termPort, termLine);
  if (*modemsCmd) return runModems();
  if (*dialCmd) return runDial(dial);
  if (*answerCmd) return runAnswer(answer);
  return kExitUsage;
}
