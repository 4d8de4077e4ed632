#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "utils/abort_signal.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(AbortSignal, ListenersRunOnceInOrderAndLateListenersRunAtOnce) {
    AbortSignal signal;
    QStringList calls;
    signal.addAbortListener([&] { calls << "a"; });
    signal.addAbortListener([&] {
        calls << "b";
        // registering during the abort runs at once, because the flag is already set
        signal.addAbortListener([&] { calls << "nested"; });
        signal.abort();  // re-entrant abort does nothing
    });
    EXPECT_FALSE(signal.aborted());
    signal.abort();
    EXPECT_TRUE(signal.aborted());
    EXPECT_EQ(calls, QStringList({"a", "b", "nested"}));

    signal.abort();  // idempotent: no listener runs again
    EXPECT_EQ(calls.size(), 3);

    signal.addAbortListener([&] { calls << "late"; });
    EXPECT_EQ(calls.last(), "late");
    signal.abort();
    EXPECT_EQ(calls.size(), 4);  // the late listener was not kept
}

TEST(AbortSignal, OnAbortedCompletesForAwaitersAndAtOnceWhenAlreadyAborted) {
    auto signal = makeAbortSignal();
    bool resumed = false;
    auto waiter = [&]() -> QCoro::Task<void> {
        co_await signal->onAborted();
        resumed = true;
    };
    auto task = waiter();
    test::spin(10);  // a pause: a wrongly early resumption would happen in it
    EXPECT_FALSE(resumed);
    signal->abort();
    ASSERT_TRUE(test::spinUntil([&] { return resumed; }));
    // already aborted: completes without any further event
    test::runTask(signal->onAborted());
}

TEST(TurnCancelToken, CancelIsSticky) {
    TurnCancelToken token;
    EXPECT_FALSE(token.isCancelled());
    int fired = 0;
    token.signal()->addAbortListener([&] { ++fired; });
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(fired, 1);
}

}  // namespace TL_UNITY_ID
