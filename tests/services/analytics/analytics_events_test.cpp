// Analytics events: sampling by the remote flag, and the row the backend receives.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "feature_flags.h"
#include "services/analytics/analytics_events.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/embedded_backend.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

// The overrides hold until others replace them, so the test ends by installing an empty object;
// otherwise its rates would still apply to tests that run after it.
TEST(AnalyticsSampling, RatesFromTheFlag) {
    setFeatureFlagOverrides(Json{{"d_event_sampling_config",
                                  {{"quarter", {{"sample_rate", 0.25}}},
                                   {"all", {{"sample_rate", 1}}},
                                   {"more", {{"sample_rate", 2}}},
                                   {"none", {{"sample_rate", 0}}},
                                   {"negative", {{"sample_rate", -1}}},
                                   {"text", {{"sample_rate", "0.5"}}},
                                   {"flat", 0.5}}}});
    // The second argument stands in for the random draw. With a rate of 0.25, a draw of 0.1 falls
    // below it and the rate itself comes back; 0.3 lies above it and gives 0.0, which means drop.
    EXPECT_EQ(shouldSampleEvent("quarter", [] { return 0.1; }), 0.25);
    EXPECT_EQ(shouldSampleEvent("quarter", [] { return 0.3; }), 0.0);
    // No value means that no sampling applies: so for a rate of 1 or above, a rate given as text,
    // an entry that is no object and a name without an entry.
    for (const char *name : {"all", "more", "text", "flat", "unlisted"}) EXPECT_EQ(shouldSampleEvent(name), std::nullopt) << name;
    for (const char *name : {"none", "negative"}) EXPECT_EQ(shouldSampleEvent(name), 0.0) << name;
    int sent = 0;
    // value_or(1) counts a missing rate as sent. Over 4000 draws at 0.25 the share has a standard
    // deviation of about 0.007, so a tolerance of 0.05 leaves chance failures practically out.
    for (int i = 0; i < 4000; ++i) sent += shouldSampleEvent("quarter").value_or(1) > 0 ? 1 : 0;
    EXPECT_NEAR(sent / 4000.0, 0.25, 0.05);
    setFeatureFlagOverrides(Json{{"d_event_sampling_config", Json::array()}});
    EXPECT_EQ(shouldSampleEvent("quarter"), std::nullopt);  // a flag that is not an object counts as empty
    setFeatureFlagOverrides(Json::object());
}

#ifdef TL_TEST_HAS_BACKEND
TEST(AnalyticsEvents, OneRowPerSentEventForTheSignedInUser) {
    QTemporaryDir dir;
    EmbeddedBackend backend(tl::test::backendExe(), dir.filePath("backend"));
    const BackendConfig config = runTask(backend.start());
    BackendClient client(config, QString());

    runTask(logEvent("d_exit", Json{{"k", 1}}, &client));  // nobody signed in: dropped, no error
    const AuthSession session = runTask(client.signUp("events@example.test", "pw-events-1"));
    // A rate just below 1 still counts as sampled, so the row goes out almost surely and yet must
    // carry its sample_rate.
    setFeatureFlagOverrides(Json{{"d_event_sampling_config",
                                  {{"never", {{"sample_rate", 0}}}, {"almost_all", {{"sample_rate", 0.9999999}}}}}});
    Json metadata{{"k", 1}};
    runTask(logEvent("d_exit", metadata, &client));
    runTask(logEvent("never", Json::object(), &client));
    runTask(logEvent("almost_all", metadata, &client));
    setFeatureFlagOverrides(Json::object());
    EXPECT_EQ(metadata, Json({{"k", 1}}));  // the caller's map is not changed

    QueryBuilder query = client.from("analytics_events");
    query.select().order("event_name");
    // d_exit was logged first; sorting by name puts almost_all at index 0 whatever order the rows
    // are stored in.
    const Json rows = runTask(query.execute());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("event_name"), "almost_all");
    EXPECT_EQ(rows[0].at("metadata"), Json({{"k", 1}, {"sample_rate", 0.9999999}}));
    EXPECT_EQ(rows[1].at("user_id"), Json(session.user.id));
    EXPECT_EQ(rows[1].at("event_name"), "d_exit");
    EXPECT_EQ(rows[1].at("metadata"), Json({{"k", 1}}));
}
#endif

}  // namespace TL_UNITY_ID
