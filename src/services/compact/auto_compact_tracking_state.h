#pragma once
// Consecutive failed automatic compactions of one conversation; after too many the conversation
// is no longer compacted automatically until the count is reset.
namespace tl {

class AutoCompactTrackingState {
public:
    /// At this many consecutive failures automatic compaction stops being tried.
    static constexpr int kMaxConsecutiveFailures = 3;

    int consecutiveFailures() const { return _consecutiveFailures; }
    /// Whether fewer than the maximum of consecutive failures were counted.
    bool canTry() const { return _consecutiveFailures < kMaxConsecutiveFailures; }
    void noteFailure() { ++_consecutiveFailures; }
    void reset() { _consecutiveFailures = 0; }

private:
    int _consecutiveFailures = 0;
};

}  // namespace tl
