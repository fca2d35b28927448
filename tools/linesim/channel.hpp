#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace linesim {

// One direction of the cable: noise on the way in, then a timestamped queue
// for latency and a line clock for the baud rate on the way out.
class Channel {
public:
    using Clock = std::chrono::steady_clock;

    struct Config {
        std::uint64_t baud = 0;  // 0: unlimited
        Clock::duration latency{};
        // Reading stops while this much is waiting, so a slow or absent
        // reader pushes back on the writer instead of growing memory.
        std::size_t queueLimit = 1u << 20;
        bool noisy = false;
        double flipRate = 0.0;
        double dropRate = 0.0;
        double burstRate = 0.0;
        std::uint64_t burstLength = 8;
        std::uint64_t noiseAfter = 0;
        std::uint64_t seed = 1;
        // A far end that stops reading for a while: once this direction has
        // delivered each count of pauseAfter (ascending), or every pauseEvery
        // bytes, it delivers nothing and reads nothing for pauseLength, so
        // the writer meets a full line as it would with a stalled reader.
        std::vector<std::uint64_t> pauseAfter;
        std::uint64_t pauseEvery = 0;
        Clock::duration pauseLength{};
    };

    struct Stats {
        std::uint64_t in = 0;         // bytes accepted onto the line
        std::uint64_t out = 0;        // bytes delivered to the far end
        std::uint64_t dropped = 0;
        std::uint64_t flipped = 0;
        std::uint64_t garbled = 0;    // bytes changed by bursts of noise
        std::uint64_t discarded = 0;  // bytes read after the line was cut
        std::uint64_t pauses = 0;     // pauses begun
    };

    explicit Channel(const Config& config);

    void accept(const std::uint8_t* data, std::size_t size, Clock::time_point now);
    void discard(std::size_t size) { stats_.discarded += size; }

    // The bytes that may be written now: due and within the pacing budget.
    std::span<const std::uint8_t> ready(Clock::time_point now);
    void consume(std::size_t size);

    // When ready() may next become non-empty, or nothing if the queue is empty.
    std::optional<Clock::time_point> nextWake(Clock::time_point now) const;

    bool wantsInput(Clock::time_point now) const { return queued_ < config_.queueLimit && !paused(now); }
    // How much more this direction takes now.
    std::size_t room() const { return queued_ < config_.queueLimit ? config_.queueLimit - queued_ : 0; }
    bool paused(Clock::time_point now) const { return now < pausedUntil_; }
    const Stats& stats() const { return stats_; }

private:
    struct Chunk {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
        std::size_t offset = 0;
    };

    Clock::time_point startOfFront() const;
    std::size_t finishedBy(Clock::time_point start, Clock::time_point now) const;
    bool noiseFor(std::uint64_t index) const { return config_.noisy && index >= config_.noiseAfter; }
    static double unit(std::uint64_t r) { return static_cast<double>(r >> 11) * 0x1.0p-53; }
    // The delivered count at which the next pause begins (none: the largest).
    std::uint64_t nextPauseAt() const;

    Config config_;
    std::mt19937_64 rng_;
    std::deque<Chunk> queue_;
    std::size_t queued_ = 0;
    std::uint64_t burstLeft_ = 0;  // bytes the current burst has still to garble
    double bytesPerSecond_ = 0.0;
    Clock::duration byteTime_{};
    std::size_t batch_ = 1;
    // When the line finished the last byte it delivered: the next byte can
    // start no earlier. Idle time is not banked, as on a real line.
    Clock::time_point lineFree_{};
    std::size_t pausesTaken_ = 0;  // of config_.pauseAfter
    std::uint64_t everyFrom_ = 0;  // delivered count the last periodic pause began at
    Clock::time_point pausedUntil_{};
    Stats stats_;
};

}  // namespace linesim
