#include "channel.hpp"

#include <algorithm>
#include <cmath>

namespace linesim {

Channel::Channel(const Config& config)
    : config_(config), rng_(config.seed), bytesPerSecond_(config.baud / 10.0) {
    // A few milliseconds of burst keeps the wake-ups down while the rate stays
    // exact over any longer stretch.
    burst_ = std::max(1.0, bytesPerSecond_ * 0.005);
    tokens_ = burst_;
    lastRefill_ = Clock::now();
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

void Channel::refill(Clock::time_point now) {
    if (bytesPerSecond_ <= 0.0) return;
    double elapsed = std::chrono::duration<double>(now - lastRefill_).count();
    if (elapsed <= 0.0) return;
    lastRefill_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed * bytesPerSecond_);
}

std::span<const std::uint8_t> Channel::ready(Clock::time_point now) {
    if (queue_.empty() || queue_.front().due > now) return {};
    const Chunk& front = queue_.front();
    std::size_t available = front.bytes.size() - front.offset;
    if (bytesPerSecond_ > 0.0) {
        refill(now);
        available = std::min(available, static_cast<std::size_t>(tokens_));
    }
    return {front.bytes.data() + front.offset, available};
}

void Channel::consume(std::size_t size) {
    if (size == 0) return;
    Chunk& front = queue_.front();
    front.offset += size;
    queued_ -= size;
    stats_.out += size;
    if (bytesPerSecond_ > 0.0) tokens_ -= static_cast<double>(size);
    if (front.offset == front.bytes.size()) queue_.pop_front();
}

std::optional<Channel::Clock::time_point> Channel::nextWake(Clock::time_point now) const {
    if (queue_.empty()) return std::nullopt;
    Clock::time_point due = queue_.front().due;
    if (due > now) return due;
    if (bytesPerSecond_ > 0.0 && tokens_ < 1.0) {
        // Tokens are only refilled lazily, so measure from the last refill.
        double wait = (1.0 - tokens_) / bytesPerSecond_;
        auto ticks = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
        return std::max(now, lastRefill_ + ticks);
    }
    return now;
}

}  // namespace linesim
