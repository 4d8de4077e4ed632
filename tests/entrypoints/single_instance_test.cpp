// One application per data folder: a later start on the same folder reaches the first and
// asks for its window; another folder runs side by side; a holder that is gone frees it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLockFile>
#include <QTemporaryDir>

#include "entrypoints/single_instance.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

TEST(SingleInstance, ALaterStartOnTheSameFolderAsksTheFirstForItsWindow) {
    QTemporaryDir home, otherHome;
    auto first = std::make_unique<SingleInstance>(home.path());
    int showRequests = 0;
    QObject::connect(first.get(), &SingleInstance::showRequested, [&] { ++showRequests; });
    ASSERT_EQ(first->claim(), SingleInstance::Claim::ours);

    SingleInstance later(home.path());
    ASSERT_EQ(later.claim(), SingleInstance::Claim::heldByOther);
    EXPECT_EQ(later.holderPid(), QCoreApplication::applicationPid());
    EXPECT_TRUE(runTask(later.askHolderToShow()));
    EXPECT_EQ(showRequests, 1);

    // Another data folder (another user's, say) has a lock and a socket of its own.
    SingleInstance elsewhere(otherHome.path());
    EXPECT_EQ(elsewhere.claim(), SingleInstance::Claim::ours);
    EXPECT_NE(SingleInstance::socketPath(otherHome.path()), SingleInstance::socketPath(home.path()));

    // Once the first has gone, the folder is free again and its socket answers the new holder.
    first.reset();
    SingleInstance next(home.path());
    int nextRequests = 0;
    QObject::connect(&next, &SingleInstance::showRequested, [&] { ++nextRequests; });
    ASSERT_EQ(next.claim(), SingleInstance::Claim::ours);
    SingleInstance asking(home.path());
    ASSERT_EQ(asking.claim(), SingleInstance::Claim::heldByOther);
    EXPECT_TRUE(runTask(asking.askHolderToShow()));
    EXPECT_EQ(nextRequests, 1);
    EXPECT_EQ(showRequests, 1);
}

TEST(SingleInstance, AHolderThatNeverAnswersIsGivenUpOnAfterTheLimit) {
    QTemporaryDir home;
    QLockFile silent(home.filePath(QStringLiteral("tolvane.lock")));  // holds the folder, listens nowhere
    ASSERT_TRUE(silent.tryLock(0));
    SingleInstance later(home.path());
    ASSERT_EQ(later.claim(), SingleInstance::Claim::heldByOther);
    EXPECT_FALSE(runTask(later.askHolderToShow(std::chrono::milliseconds(600))));
}

}  // namespace TL_UNITY_ID
