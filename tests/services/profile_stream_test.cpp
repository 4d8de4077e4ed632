// The signed-in user's live profile against the real local backend: read at once, and a change
// of the row (made by another client) arrives through the realtime channel.
#include <gtest/gtest.h>

#include "services/profile_stream.h"
#include "services/supabase/realtime_client.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

TEST(ProfileSnapshot, ColumnsThatAreMissingOrNotTextAreAbsent) {
    const ProfileSnapshot snapshot = ProfileSnapshot::fromRow(Json{{"username", "neo"}, {"display_name", nullptr}, {"avatar_url", 5}});
    EXPECT_EQ(snapshot, (ProfileSnapshot{QStringLiteral("neo"), std::nullopt, std::nullopt}));
    EXPECT_EQ(ProfileSnapshot::fromRow(Json::array()), ProfileSnapshot{});
}

#ifdef TL_TEST_HAS_BACKEND
class ProfileStreamTest : public test::ModelBackendFixture {};

TEST_F(ProfileStreamTest, TheRowIsReadAtOnceAndItsChangesArriveLive) {
    auto user = newUser();
    const QString userId = *user->currentUserId();
    auto other = serviceClient();
    runTask(other->from("profiles").update(Json{{"username", "neo"}}).eq("id", toStd(userId)).execute());

    ProfileStream stream(user.get(), user->realtime(), userId);
    EXPECT_EQ(stream.channelName(), QStringLiteral("profile-") + userId);
    ASSERT_TRUE(test::spinUntil([&] { return stream.value().has_value(); }, 5000));
    EXPECT_EQ(stream.value()->username, QStringLiteral("neo"));
    EXPECT_TRUE(stream.isActive());

    // The periodic read is pushed far away: only the channel can bring the change.
    stream.setPollIntervalMs(600000);
    ASSERT_TRUE(test::spinUntil([&] {
        return user->realtime()->channel(stream.channelName())->state() == RealtimeChannelState::Joined;
    }, 10000)) << "the channel joins";
    runTask(other->from("profiles")
                .update(Json{{"display_name", "Neo A."}, {"avatar_url", "http://127.0.0.1/a.png"}})
                .eq("id", toStd(userId))
                .execute());
    ASSERT_TRUE(test::spinUntil([&] { return stream.value() && stream.value()->displayName == QStringLiteral("Neo A."); }, 5000));
    EXPECT_EQ(stream.value()->avatarUrl, QStringLiteral("http://127.0.0.1/a.png"));
    EXPECT_EQ(stream.error(), std::nullopt);

    // Signed out: one snapshot with no values, no channel, no timer.
    ProfileStream signedOut(user.get(), user->realtime(), std::nullopt);
    EXPECT_EQ(signedOut.value(), ProfileSnapshot{});
    EXPECT_FALSE(signedOut.isActive());
}
#endif

}  // namespace

}  // namespace TL_UNITY_ID
