#include "scheduler/limits.h"

#include <algorithm>

namespace tl::backend {

PartLimit LimitTable::readersRunning(int readers) {
    return {.perOwner = std::max(1, readers / 2), .tokenless = std::max(1, readers / 2), .inAll = readers, .keptForNone = 1};
}

LimitTable::LimitTable(const BackendOptions &options)
    : passwordChecks{.perOwner = options.passwordChecksPerOwner, .inAll = 4096, .pastOwn = {429, 1}, .pastAll = {429, 1}},
      // One account's group (every unknown e-mail is one) hashes on half of them at most, and the
      // last free one is kept for a group hashing none: a crowd of checks at one account leaves
      // the next account's sign-in a thread, so that it waits for no hash of theirs to end.
      passwordHashes{.perOwner = std::max(1, options.passwordHashesAtOnce / 2), .inAll = options.passwordHashesAtOnce, .keptForNone = 1},
      // A quarter of the hashes at once (at least one) may be sign-ups': accounts cost nothing to
      // make, so a crowd of sign-ups keeps the other threads free for those signing in.
      signUpHashes{.inAll = std::max(1, options.passwordHashesAtOnce / 4)},
      signUpsPerAddress(options.signUpsPerAddress), signUpsInAll(options.signUpsInAll), guesses(options.signInGuessesPerCaller),
      loginChallenges{.perOwner = options.maxPendingLoginChallengesPerCaller,
                      .inAll = options.maxPendingLoginChallenges,
                      .pastOwn = {429, PastBound::kUntilEarned},
                      .pastAll = {429, PastBound::kUntilEarned}},
      heldAnswers{.perOwner = options.maxHeldAnswerBytesPerOwner,
                  .tokenless = options.maxHeldAnswerBytesPerOwner,
                  .young = options.maxHeldAnswerBytesPerOwner,
                  .inAll = options.maxHeldAnswerBytes} {
    const qint64 callsPerOwner = std::clamp(options.maxProviderCallsPerUser, 1, kProviderConnectionsPerOwner);
    const qint64 calls = std::max<qint64>(options.maxProviderCalls, callsPerOwner);
    // A sixteenth of the provider's places is kept for users running no call: a crowd of owners
    // each running their own few long calls leaves a place to the next user's first.
    // Past its own, a user's call waits for one of them to end.
    providerCalls = {.perOwner = callsPerOwner, .young = callsPerOwner, .inAll = calls, .keptForNone = calls / 16};
    // As many may wait as run, in all; a few of one user's (the application's sub-agents call side
    // by side, and a plain call is not retried by it), past them refused.
    providerCallsWaiting = {.perOwner = 8, .inAll = calls, .pastOwn = {429, 1}, .pastAll = {429, 1}};
    const qint64 b = options.maxHeldBodyBytes;
    bodies = {.perOwner = std::min(b, std::max(b / 2, options.maxJsonBodyBytes)),
              .tokenless = b / 4,
              .inAll = b,
              .pastInAll = options.maxJsonBodyBytes,
              .pastOwn = {503, 0},
              .pastAll = {503, 0}};
    bodies.young = bodies.perOwner;
    keptForSmallBodies = b / 16;
}

PartLimit LimitTable::connections(const BackendOptions &options, qint64 openFiles) {
    const qint64 belowLimit = std::max<qint64>(16, openFiles - 64 - openFiles / 8);
    const qint64 total = options.maxConnections > 0 ? std::min<qint64>(options.maxConnections, belowLimit) : std::min<qint64>(belowLimit, 8192);
    const auto within = [total](qint64 n) { return std::clamp<qint64>(n, 1, total); };
    const qint64 perOwner = within(options.maxConnectionsPerUser);
    return {.perOwner = perOwner,
            .tokenless = within(options.maxAnonymousConnections),
            .young = perOwner,
            .inAll = total,
            .pastOwn = {503, 0},
            .pastAll = {503, 0}};
}

qint64 LimitTable::signInRoom(const BackendOptions &options, qint64 openFiles) {
    return std::clamp<qint64>(options.maxSignInConnections, 1, connections(options, openFiles).inAll);
}

qint64 LimitTable::joiningRoom(const BackendOptions &options, qint64 openFiles) {
    return std::clamp<qint64>(options.maxJoiningRealtimeConnections, 1, connections(options, openFiles).inAll);
}

OwnerShares::Limits LimitTable::bodyShares() const {
    OwnerShares::Limits shares = bodies.shares();
    shares.keptForSmall = keptForSmallBodies;
    shares.smallAt = kSmallBodyBytes;
    return shares;
}

qint64 LimitTable::signInRoomBodies(const BackendOptions &options, qint64 openFiles) const {
    return std::min(bodies.inAll, signInRoom(options, openFiles) * kSmallBodyBytes * 2);
}

}  // namespace tl::backend
