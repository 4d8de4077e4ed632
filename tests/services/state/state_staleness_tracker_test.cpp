#include "services/state/state_staleness_tracker.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(StateStaleness, UserChangesBetweenTurnsAreReported) {
    StateStalenessHub hub;
    hub.install();
    StateStalenessHub::notifyChange("local_trees");  // before the first turn
    auto tracker = hub.trackerFor("c1");
    EXPECT_EQ(tracker->beginTurn(), QStringList{});  // baseline only

    StateStalenessHub::notifyChange("local_trees");  // a tree deleted in the interface
    EXPECT_EQ(tracker->beginTurn(), QStringList{"trees"});
    EXPECT_EQ(tracker->staleChannels(), QStringList{"trees"});
    EXPECT_EQ(tracker->beginTurn(), QStringList{});  // nothing new since

    StateStalenessHub::notifyChange("orchard_recipes");
    StateStalenessHub::notifyChange("local_care_logs");
    StateStalenessHub::notifyChange("garden_beds");
    EXPECT_EQ(tracker->beginTurn(), (QStringList{"care logs", "garden_beds", "orchard_recipes"}));
    hub.detach();
}

TEST(StateStaleness, OwnToolWritesAreNotReported) {
    StateStalenessHub hub;
    hub.install();
    auto tracker = hub.trackerFor("c1");
    tracker->beginTurn();

    // The agent's tool adds a photo during the turn.
    tracker->beginToolWrite();
    StateStalenessHub::notifyChange("local_photos");
    tracker->endToolWrite();
    EXPECT_EQ(tracker->beginTurn(), QStringList{});

    // A tool writes trees, then the user writes trees within the same turn: stale.
    tracker->beginToolWrite();
    StateStalenessHub::notifyChange("local_trees");
    tracker->endToolWrite();
    StateStalenessHub::notifyChange("local_trees");
    EXPECT_EQ(tracker->beginTurn(), QStringList{"trees"});

    // endToolWrite without a snapshot records nothing.
    tracker->endToolWrite();
    StateStalenessHub::notifyChange("local_photos");
    EXPECT_EQ(tracker->beginTurn(), QStringList{"photos"});
    hub.detach();
}

TEST(StateStaleness, AttachAndDetachStartOver) {
    StateStalenessHub hub;
    hub.install();
    auto a = hub.trackerFor("a");
    auto b = hub.trackerFor("b");
    EXPECT_EQ(hub.trackerFor("a"), a);
    a->beginTurn();
    b->beginTurn();
    StateStalenessHub::notifyChange("local_trees");
    EXPECT_EQ(a->beginTurn(), QStringList{"trees"});

    hub.attachForDatabase();  // another user's database
    EXPECT_TRUE(a->staleChannels().isEmpty());
    EXPECT_TRUE(hub.counters().isEmpty());
    StateStalenessHub::notifyChange("local_trees");
    EXPECT_EQ(b->beginTurn(), QStringList{});  // a baseline turn again
    StateStalenessHub::notifyChange("local_trees");
    EXPECT_EQ(b->beginTurn(), QStringList{"trees"});

    hub.detach();
    StateStalenessHub::notifyChange("local_trees");  // no longer counted
    EXPECT_TRUE(hub.counters().isEmpty());

    hub.evict("a");
    EXPECT_NE(hub.trackerFor("a"), a);
}

}  // namespace TL_UNITY_ID
