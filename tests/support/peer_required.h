#pragma once
// Tests that need an outside tool (rg, clangd, Xvfb, node fixtures, ...) skip when it is missing on a
// developer's machine. CI sets TL_REQUIRE_PEERS=1: there a missing tool fails its test and names it,
// so a machine where scripts/install-deps.sh missed one cannot pass on silent skips.
#include <gtest/gtest.h>

#include <QtGlobal>

namespace tl::test {

inline bool peersRequired() { return qEnvironmentVariableIntValue("TL_REQUIRE_PEERS") == 1; }

}  // namespace tl::test

/// Used like GTEST_SKIP(): `if (rg.isEmpty()) TL_PEER_MISSING() << "rg is not installed";`
#define TL_PEER_MISSING()                                                                                     \
    return ::testing::internal::AssertHelper(::tl::test::peersRequired()                                      \
                                                 ? ::testing::TestPartResult::kFatalFailure                    \
                                                 : ::testing::TestPartResult::kSkip,                           \
                                             __FILE__, __LINE__,                                               \
                                             ::tl::test::peersRequired()                                       \
                                                 ? "A peer the test needs is missing (TL_REQUIRE_PEERS=1)"     \
                                                 : "Skipped") = ::testing::Message()
