/*
 * Copies bytes between two pty masters through a pair of channels, until a stop flag, the end of a
 * watched stdin or a failed poll ends the loop. Each turn of run() first writes what is due with
 * flushTo(), then works out what to watch and how long to sleep, waits in ppoll, and takes new
 * input with readFrom(). Those two steps report back through a side's writeBlocked and readFailed
 * flags, which shape the next wait. The cut-off count is shared by both directions, so traffic one
 * way can end traffic the other way.
 */
#include "line.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace linesim {
namespace {

using Clock = Channel::Clock;

// The noise rates are copied whatever the direction, and noisy says whether they apply to self.
// The pause fields differ: outside the chosen direction they keep the Config defaults. Seed 1
// gives the two streams 2 and 3, seed 2 gives them 4 and 5, so neighbouring seeds share no stream.
Channel::Config channelConfig(const Options& options, NoiseDirection self, std::uint64_t stream) {
    Channel::Config config;
    config.baud = options.baud;
    config.latency = std::chrono::milliseconds(options.latencyMs);
    config.queueLimit = static_cast<std::size_t>(options.queueLimit);
    config.noisy = (options.direction == NoiseDirection::Both || options.direction == self) &&
                   (options.flipRate > 0.0 || options.dropRate > 0.0 || options.burstRate > 0.0);
    config.flipRate = options.flipRate;
    config.dropRate = options.dropRate;
    config.burstRate = options.burstRate;
    config.burstLength = options.burstLength;
    config.noiseAfter = options.noiseAfter;
    // Distinct streams per direction, so one direction's traffic never shifts
    // the other's damage.
    config.seed = options.seed * 2 + stream;
    if (options.pauseDirection == NoiseDirection::Both || options.pauseDirection == self) {
        config.pauseAfter = options.pauseAfter;
        config.pauseEvery = options.pauseEvery;
        config.pauseLength = std::chrono::milliseconds(options.pauseMs);
    }
    return config;
}

// A wake time already past gives a negative duration, which ppoll would refuse with EINVAL, so it
// becomes a zero wait. 1.5 s splits into 1 s and 500000000 ns.
timespec pollTimeout(Clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0) ns = 0;
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

// One channel is A's outgoing and B's incoming, the other the reverse; this is where the cable
// crosses. The sides borrow the masters' descriptors, so both PtyEnds must outlive the Line.
Line::Line(const Options& options, PtyEnd& a, PtyEnd& b, std::FILE* log, std::FILE* trace)
    : options_(options),
      aToB_(channelConfig(options, NoiseDirection::AtoB, 0)),
      bToA_(channelConfig(options, NoiseDirection::BtoA, 1)),
      a_{a.master.get(), 'A', &aToB_, &bToA_},
      b_{b.master.get(), 'B', &bToA_, &aToB_},
      log_(log),
      trace_(trace) {}

void Line::traceEvent(const Side& side, char kind, const std::uint8_t* data, std::size_t size,
                      Clock::time_point now) {
    if (trace_ == nullptr || size == 0) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::fprintf(trace_, "%lld %c %c %zu", static_cast<long long>(ns), side.name, kind, size);
    if (options_.traceData) {
        std::fputc(' ', trace_);
        for (std::size_t i = 0; i < size; ++i) std::fprintf(trace_, "%02x", data[i]);
    }
    std::fputc('\n', trace_);
}

void Line::readFrom(Side& side, Clock::time_point now) {
    // One buffer serves both sides and is overwritten by the next call, so its bytes count only
    // within this one.
    static std::vector<std::uint8_t> buffer(64 * 1024);
    // After the cut everything is read (and thrown away); before it no more
    // than the line holds, so a small queue stays small.
    std::size_t want = cut_ ? buffer.size() : std::min(buffer.size(), std::max<std::size_t>(1, side.outgoing->room()));
    ssize_t n;
    do {
        n = ::read(side.fd, buffer.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // EIO would mean no slave is open; ours always is, so back off rather
        // than spin if the kernel disagrees.
        if (errno != EAGAIN && errno != EWOULDBLOCK) side.readFailed = true;
        return;
    }
    side.readFailed = false;
    std::size_t size = static_cast<std::size_t>(n);
    traceEvent(side, 'r', buffer.data(), size, now);
    std::size_t keep = size;
    // carried_ grows only by keep, which is capped at the room left, so the subtraction cannot
    // wrap. With a cut after 100 and 90 carried, a read of 25 keeps 10, discards 15 and triggers
    // the cut below.
    if (options_.cutAfter) {
        std::uint64_t room = cut_ ? 0 : *options_.cutAfter - carried_;
        keep = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    }
    carried_ += keep;
    side.outgoing->accept(buffer.data(), keep, now);
    side.outgoing->discard(size - keep);
    if (options_.cutAfter && !cut_ && carried_ >= *options_.cutAfter) {
        cut_ = true;
        logStats("cut");
    }
}

// Writes until nothing more is due at now or the master takes no more. A short write consumes just
// what was taken and the loop offers the rest again. cut_ is not looked at here, so bytes accepted
// before the cut still go out.
void Line::flushTo(Side& side, Clock::time_point now) {
    side.writeBlocked = false;
    for (;;) {
        auto bytes = side.incoming->ready(now);
        if (bytes.empty()) return;
        ssize_t n = ::write(side.fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            side.writeBlocked = true;
            return;
        }
        // Traced before they are consumed: the bytes may be freed then.
        if (trace_ != nullptr) traceEvent(side, 'w', bytes.data(), static_cast<std::size_t>(n), Clock::now());
        side.incoming->consume(static_cast<std::size_t>(n));
    }
}

// Input is thrown away; only its end matters. False means end of file or a read error other than
// EAGAIN.
bool Line::drainStdin() {
    char buffer[4096];
    ssize_t n;
    do {
        n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    return n != 0 && !(n < 0 && errno != EAGAIN);
}

void Line::logStats(const char* event) {
    if (log_ == nullptr) return;
    const auto& ab = aToB_.stats();
    const auto& ba = bToA_.stats();
    std::fprintf(log_,
                 "%s a2b in=%llu out=%llu dropped=%llu flipped=%llu garbled=%llu discarded=%llu pauses=%llu"
                 " b2a in=%llu out=%llu dropped=%llu flipped=%llu garbled=%llu discarded=%llu pauses=%llu\n",
                 event, (unsigned long long)ab.in, (unsigned long long)ab.out,
                 (unsigned long long)ab.dropped, (unsigned long long)ab.flipped,
                 (unsigned long long)ab.garbled, (unsigned long long)ab.discarded,
                 (unsigned long long)ab.pauses, (unsigned long long)ba.in,
                 (unsigned long long)ba.out, (unsigned long long)ba.dropped,
                 (unsigned long long)ba.flipped, (unsigned long long)ba.garbled,
                 (unsigned long long)ba.discarded, (unsigned long long)ba.pauses);
    // Flushed per line, so the log can be followed while the loop runs.
    std::fflush(log_);
}

void Line::run(const std::atomic<bool>* stop, const sigset_t& waitMask) {
    // The paced line wakes when a byte is due; the default timer slack of
    // this thread would make every last byte of a burst late by up to 50 us.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    logStats("start");
    auto lastLog = Clock::now();
    std::uint64_t lastTotal = 0;
    while (!stop->load()) {
        auto now = Clock::now();
        // Writing comes before the poll set is built, because it refreshes writeBlocked and may
        // free room in a channel that wantsInput() is then asked about.
        flushTo(a_, now);
        flushTo(b_, now);

        // Slots are fixed: 0 is A, 1 is B, 2 is stdin. A side with nothing to wait for keeps its
        // slot with descriptor -1, which poll skips, so the indexes used after the wait stay
        // right.
        pollfd fds[3];
        nfds_t count = 0;
        for (Side* side : {&a_, &b_}) {
            short events = 0;
            // After the cut everything is read and thrown away.
            if (cut_ || side->outgoing->wantsInput(now)) events |= POLLIN;
            if (side->readFailed) events &= ~POLLIN;
            if (side->writeBlocked) events |= POLLOUT;
            // A hung-up master would report POLLHUP at once; leave it out and
            // retry on the short time-out instead of spinning.
            fds[count++] = pollfd{events != 0 ? side->fd : -1, events, 0};
        }
        if (options_.stdinEofExit) fds[count++] = pollfd{STDIN_FILENO, POLLIN, 0};

        auto wake = now + std::chrono::seconds(1);
        for (Side* side : {&a_, &b_}) {
            if (side->readFailed) wake = std::min(wake, now + std::chrono::milliseconds(10));
            // Bytes a blocked side could not write are already due and could hold the time-out at
            // zero; POLLOUT wakes the loop instead.
            if (side->writeBlocked) continue;
            if (auto next = side->incoming->nextWake(now)) wake = std::min(wake, *next);
        }
        timespec timeout = pollTimeout(wake - now);
        int ready = ::ppoll(fds, count, &timeout, &waitMask);
        if (ready < 0) {
            if (errno == EINTR) continue;  // the loop condition sees the signal
            logStats("poll-failed");
            break;
        }

        // The wait may have lasted up to a second, so the clock is read again to stamp input with
        // its arrival time.
        now = Clock::now();
        Side* sides[2] = {&a_, &b_};
        for (int i = 0; i < 2; ++i) {
            bool retry = sides[i]->readFailed;
            if (retry || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) readFrom(*sides[i], now);
        }
        // The option is tested first because slot 2 is filled in only when it is set. Any event
        // counts, since a closed pipe may report POLLHUP without POLLIN.
        if (options_.stdinEofExit && fds[2].revents != 0 && !drainStdin()) break;

        std::uint64_t total = aToB_.stats().in + bToA_.stats().in;
        // An idle line logs nothing and leaves lastLog alone, so the first traffic after a quiet
        // spell of a second or more is logged at once.
        if (now - lastLog >= std::chrono::seconds(1) && total != lastTotal) {
            logStats("progress");
            lastLog = now;
            lastTotal = total;
        }
    }
    logStats("exit");
}

}  // namespace linesim
