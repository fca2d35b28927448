#include "quillon_test/kermit_script.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quillon::test {

std::string KermitScript::text() const {
    if (line.empty()) throw std::invalid_argument("KermitScript: no line");
    // A receiving script needs no names, since the sender supplies them.
    if (action == Action::Send && sendNames.empty()) throw std::invalid_argument("KermitScript: nothing to send");
    std::ostringstream out;
    out << "set line " << line << "\n"
        << "set carrier-watch off\n"
        << "set flow none\n"
        // Without this C-Kermit waits a second before sending.
        << "set delay 0\n"
        << "set transfer display none\n"
        << "set speed " << speed << "\n"
        << "set parity none\n";
    // Holds the protocol to its simplest form: one short packet in flight, the one-character
    // checksum, no attribute packets and each control character quoted.
    if (profile == Profile::Restricted) {
        out << "set window 1\n"
            << "set block-check 1\n"
            << "set send packet-length 94\n"
            << "set receive packet-length 94\n"
            << "set attributes off\n"
            << "set streaming off\n"
            << "set prefixing all\n";
    }
    // Defaults leave prefixing to C-Kermit too: it sends some control
    // characters bare, which a receiver must take.
    out << "set file type binary\n"
        << "set transfer mode manual\n"
        << "set file names literal\n"
        << "set file collision overwrite\n"
        << "set receive pathnames relative\n"
        << "set send timeout " << sendTimeout << "\n";
    // These come after the built-in settings, so a repeated setting overrides the one above, but
    // before the transfer command, which would otherwise start without them.
    for (const auto& setting : extraSettings) out << setting << "\n";
    if (action == Action::Receive) {
        out << "receive\n";
    } else {
        out << "set send pathnames relative\n";
        out << "msend";
        for (const auto& name : sendNames) out << " " << name;
        out << "\n";
    }
    out << "exit 0\n";
    return out.str();
}

namespace {

// The line is a pty the test has just made, so no process has it open: a
// lock file on its name was left by a C-Kermit that was killed before it
// could remove it. The process ID in it may by now be another process's,
// and C-Kermit then refuses the line ("Locked by process N").
void removeStaleLock(const std::string& line) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path("/var/lock") / ("LCK.." + std::filesystem::path(line).filename().string()),
                            ignored);
}

}  // namespace

std::filesystem::path writeKermitScript(const std::filesystem::path& file, const KermitScript& script) {
    removeStaleLock(script.line);
    std::ofstream out(file, std::ios::trunc);
    out << script.text();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

PeerOptions kermitPeer(const std::filesystem::path& commandFile, const std::filesystem::path& workDir,
                       const std::filesystem::path& logPath) {
    PeerOptions options;
    options.argv = {"kermit", commandFile.string(), "-Y", "-B"};
    options.workDir = workDir;
    options.logPath = logPath;
    // Kermit opens the line itself through "set line", so its standard streams are free for the
    // log and no device is given here.
    options.stdioToLog = true;
    options.viaSocketPair = false;
    return options;
}

}  // namespace quillon::test
