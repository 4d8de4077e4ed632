// SIGTERM, SIGINT and SIGHUP reach the event loop as a Qt signal instead of ending the process;
// once the handler object is gone, the default actions are back.
#include <gtest/gtest.h>

#include <csignal>

#include "entrypoints/termination_signals.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::spinUntil;

TEST(TerminationSignals, EachSignalToEndArrivesOnTheEventLoop) {
    std::vector<int> arrived;
    {
        TerminationSignals handler;
        QObject::connect(&handler, &TerminationSignals::terminationRequested, [&](int s) { arrived.push_back(s); });
        for (int s : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(s);
            ASSERT_EQ(::raise(s), 0);
            EXPECT_TRUE(spinUntil([&] { return !arrived.empty() && arrived.back() == s; }));
        }
        EXPECT_EQ(arrived, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
    }
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current = {};
        ::sigaction(s, nullptr, &current);
        EXPECT_EQ(current.sa_handler, SIG_DFL) << s;
    }
}

}  // namespace TL_UNITY_ID
