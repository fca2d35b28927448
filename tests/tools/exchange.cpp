/*
 * Moves bytes between the two ends of a line on a single thread and collects what arrives at each.
 * openEnd makes the descriptors non-blocking and poll picks the moment for each read and write, so
 * a full line one way cannot hold up the other. The main loop keeps one send offset per end and
 * stops on completion, on silence or at the overall limit. exchangeAll is that loop with fixed
 * limits, and readUntilQuiet is a read-only loop with the same idea of silence.
 */
#include "exchange.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillon::test {

using Clock = std::chrono::steady_clock;

UniqueFd openEnd(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    return UniqueFd(fd);
}

namespace {

bool readSome(int fd, Bytes& into) {
    std::uint8_t buffer[64 * 1024];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    // End of file, an error and EAGAIN all count as nothing read, so the caller's quiet time keeps
    // running.
    if (n <= 0) return false;
    into.insert(into.end(), buffer, buffer + n);
    return true;
}

void writeSome(int fd, const Bytes& from, std::size_t& offset) {
    ssize_t n;
    do {
        n = ::write(fd, from.data() + offset, from.size() - offset);
    } while (n < 0 && errno == EINTR);
    if (n > 0) offset += static_cast<std::size_t>(n);
}

}  // namespace

Exchange exchange(int a, int b, const Bytes& fromA, const Bytes& fromB, const ExchangeLimits& limits) {
    Exchange result;
    std::size_t sentA = 0;
    std::size_t sentB = 0;
    const auto start = Clock::now();
    auto lastMove = start;
    for (;;) {
        auto now = Clock::now();
        // Both sends must be finished too: with expected counts of zero the run still lasts until
        // everything is written.
        bool complete = result.atB.size() >= limits.expectAtB && result.atA.size() >= limits.expectAtA &&
                        sentA == fromA.size() && sentB == fromB.size();
        if (complete || now - lastMove >= limits.quiet || now - start >= limits.limit) break;

        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (sentA < fromA.size()) fds[0].events |= POLLOUT;
        if (sentB < fromB.size()) fds[1].events |= POLLOUT;
        // poll ignores a negative descriptor, so -1 can stand for a closed end. The 10 ms timeout
        // brings the loop back to its limits.
        int ready = ::poll(fds, 2, 10);
        if (ready <= 0) continue;

        std::size_t before = sentA + sentB;
        if (fds[0].revents & POLLOUT) writeSome(a, fromA, sentA);
        if (fds[1].revents & POLLOUT) writeSome(b, fromB, sentB);
        bool got = false;
        if (fds[1].revents & POLLIN) got |= readSome(b, result.atB);
        if (fds[0].revents & POLLIN) got |= readSome(a, result.atA);
        now = Clock::now();
        if (got) result.lastByteSeconds = std::chrono::duration<double>(now - start).count();
        if (got || sentA + sentB != before) lastMove = now;
    }
    return result;
}

Exchange exchangeAll(int a, int b, const Bytes& fromA, const Bytes& fromB) {
    return exchange(a, b, fromA, fromB, {fromA.size(), fromB.size(), std::chrono::seconds(5)});
}

Bytes readUntilQuiet(int fd, std::size_t expect, std::chrono::milliseconds quiet) {
    Bytes got;
    auto lastMove = Clock::now();
    while (got.size() < expect && Clock::now() - lastMove < quiet) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10) > 0 && readSome(fd, got)) lastMove = Clock::now();
    }
    return got;
}

}  // namespace quillon::test
