#include "channel.hpp"

#include <algorithm>

namespace linesim {
namespace {

constexpr auto kCatchUp = std::chrono::milliseconds(5);

}  // namespace

Channel::Channel(const Config& config)
    : config_(config), rng_(config.seed), bytesPerSecond_(config.baud / 10.0) {
    if (bytesPerSecond_ > 0.0) {
        byteTime_ = std::max(Clock::duration(1), std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(1.0 / bytesPerSecond_)));
        // Bytes go out a millisecond's worth at a time, as a UART's FIFO
        // hands them on; the last byte of a burst is never held back.
        batch_ = std::max<std::size_t>(1, static_cast<std::size_t>(bytesPerSecond_ * 0.001));
    }
}

void Channel::accept(const std::uint8_t* data, std::size_t size, Clock::time_point now) {
    if (size == 0) return;
    Chunk chunk;
    chunk.due = now + config_.latency;
    std::uint64_t index = stats_.in;
    stats_.in += size;

    if (!noiseFor(index + size - 1)) {
        chunk.bytes.assign(data, data + size);
    } else {
        chunk.bytes.reserve(size);
        for (std::size_t i = 0; i < size; ++i, ++index) {
            std::uint8_t byte = data[i];
            if (!noiseFor(index)) {
                chunk.bytes.push_back(byte);
                continue;
            }
            // Each decision draws its own number, so the damage depends only
            // on the seed and the position in this direction's stream.
            if (burstLeft_ == 0 && config_.burstRate > 0.0 && unit(rng_()) < config_.burstRate) {
                burstLeft_ = config_.burstLength;
            }
            if (burstLeft_ > 0) {
                // A burst changes every byte it covers: the XOR is never 0.
                --burstLeft_;
                byte ^= static_cast<std::uint8_t>(1 + rng_() % 255);
                ++stats_.garbled;
                chunk.bytes.push_back(byte);
                continue;
            }
            if (config_.dropRate > 0.0 && unit(rng_()) < config_.dropRate) {
                ++stats_.dropped;
                continue;
            }
            if (config_.flipRate > 0.0) {
                std::uint64_t r = rng_();
                if (unit(r) < config_.flipRate) {
                    byte ^= static_cast<std::uint8_t>(1u << (r & 7u));
                    ++stats_.flipped;
                }
            }
            chunk.bytes.push_back(byte);
        }
        if (chunk.bytes.empty()) return;
    }
    queued_ += chunk.bytes.size();
    queue_.push_back(std::move(chunk));
}

Channel::Clock::time_point Channel::startOfFront() const { return std::max(lineFree_, queue_.front().due); }

// How many bytes of the front chunk the line has finished sending by now.
std::size_t Channel::finishedBy(Clock::time_point start, Clock::time_point now) const {
    if (now < start) return 0;
    return static_cast<std::size_t>((now - start) / byteTime_);
}

std::uint64_t Channel::nextPauseAt() const {
    std::uint64_t at = UINT64_MAX;
    if (pausesTaken_ < config_.pauseAfter.size()) at = config_.pauseAfter[pausesTaken_];
    if (config_.pauseEvery > 0) at = std::min(at, everyFrom_ + config_.pauseEvery);
    return at;
}

std::span<const std::uint8_t> Channel::ready(Clock::time_point now) {
    if (queue_.empty() || queue_.front().due > now || paused(now)) return {};
    const Chunk& front = queue_.front();
    std::size_t available = front.bytes.size() - front.offset;
    if (bytesPerSecond_ > 0.0) {
        // A far end that stopped reading holds the line up; when it reads
        // again the line catches up by a few milliseconds at most.
        lineFree_ = std::max(lineFree_, now - kCatchUp);
        available = std::min(available, finishedBy(startOfFront(), now));
    }
    // A pause begins exactly at its count.
    available = static_cast<std::size_t>(std::min<std::uint64_t>(available, nextPauseAt() - stats_.out));
    return {front.bytes.data() + front.offset, available};
}

void Channel::consume(std::size_t size) {
    if (size == 0) return;
    Chunk& front = queue_.front();
    if (bytesPerSecond_ > 0.0) lineFree_ = startOfFront() + static_cast<Clock::rep>(size) * byteTime_;
    front.offset += size;
    queued_ -= size;
    stats_.out += size;
    if (front.offset == front.bytes.size()) queue_.pop_front();
    if (stats_.out == nextPauseAt()) {
        while (pausesTaken_ < config_.pauseAfter.size() && config_.pauseAfter[pausesTaken_] <= stats_.out) {
            ++pausesTaken_;
        }
        if (config_.pauseEvery > 0 && stats_.out >= everyFrom_ + config_.pauseEvery) everyFrom_ = stats_.out;
        pausedUntil_ = Clock::now() + config_.pauseLength;
        ++stats_.pauses;
    }
}

std::optional<Channel::Clock::time_point> Channel::nextWake(Clock::time_point now) const {
    // The end of a pause lets reading start again, queue or not.
    if (paused(now)) return pausedUntil_;
    if (queue_.empty()) return std::nullopt;
    const Chunk& front = queue_.front();
    if (bytesPerSecond_ <= 0.0) return std::max(now, front.due);
    std::size_t left = front.bytes.size() - front.offset;
    return std::max(now, startOfFront() + static_cast<Clock::rep>(std::min(left, batch_)) * byteTime_);
}

}  // namespace linesim
