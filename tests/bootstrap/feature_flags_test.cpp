/*
 * Drives the feature flag code from a fetched set of rows to the answers callers get, with a
 * fetcher that returns or throws whatever a test decides. A load evaluates the rows for platform
 * and rollout, stores the result in a preferences entry and answers lookups from it; when the load
 * fails or brings no rows, that entry answers instead. Overrides come before both. Flag state,
 * preferences and the captured log are shared by the whole process, so the fixture resets them
 * around each test.
 */
#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "feature_flags.h"
#include "support/coro_test.h"
#include "utils/log.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

class FeatureFlagsTest : public ::testing::Test {
protected:
    // The stored copy has to go as well as the in-memory state: one left by an earlier test would
    // answer lookups after a failed or empty load.
    void SetUp() override {
        resetFeatureFlagsForTesting();
        Preferences::instance().remove("tl_feature_flags_cache");
        Preferences::instance().reload();
        tl::test::capturedLog().clear();
        setLogSink(tl::test::captureLog);
    }
    void TearDown() override {
        setLogSink(nullptr);
        resetFeatureFlagsForTesting();
    }
    // The lambda keeps its own rows and, not being mutable, copies them out on return, so repeated
    // loads get the same answer.
    static void serve(Json rows) {
        setFeatureFlagFetcher([rows]() -> QCoro::Task<Json> { co_return rows; });
    }
    static std::optional<QString> diskCopy() { return Preferences::instance().getString("tl_feature_flags_cache"); }
};

// Left out, platforms and rollout become JSON null, which targeting treats as no restriction.
Json row(const char *key, Json value, Json platforms = nullptr, Json rollout = nullptr) {
    return Json{{"key", key}, {"value", std::move(value)}, {"target_platforms", std::move(platforms)},
                {"rollout_percentage", std::move(rollout)}};
}
}  // namespace

TEST_F(FeatureFlagsTest, HashBucketIsStableAndMatchesTheFormula) {
    // h = (h*31 + unit) & 0x7fffffff over "u:k" = 117, 58, 107
    const quint32 expected = (((117u * 31u + 58u) * 31u) + 107u) % 100u;
    EXPECT_EQ(featureFlagHashPercentage("u", "k"), int(expected));
    // long inputs overflow 32 bits: the buckets below hold only when each step keeps 31 bits
    const struct { const char *user, *key; int bucket; } cases[] = {
        {"alice@example.com", "new_sidebar", 36},
        {"0123456789abcdef", "beta", 70},
    };
    for (const auto &c : cases) EXPECT_EQ(featureFlagHashPercentage(c.user, c.key), c.bucket) << c.user;
    // 500 characters overflow many times over; a sign bit that survived would make the remainder
    // negative.
    const int bucket = featureFlagHashPercentage(QString(500, u'z'), "some_flag");
    EXPECT_GE(bucket, 0);
    EXPECT_LT(bucket, 100);
}

TEST_F(FeatureFlagsTest, TargetingByPlatformAndRollout) {
    const QString user = "user-42";
    const int bucket = featureFlagHashPercentage(user, "f");
    // A user is in when the bucket is strictly below the percentage. With bucket 42, a rollout of
    // 42 excludes the user and 43 includes them; 0 excludes everybody, and 100 admits even the top
    // bucket, 99.
    const struct { Json row; std::optional<QString> user; bool applies; } cases[] = {
        {row("f", true, Json::array({"windows"})), user, false},
        {row("f", true, Json::array({"windows", "linux"})), user, true},
        {row("f", true, Json::array()), user, true},
        {row("f", true), user, true},
        {row("f", true, nullptr, 50), std::nullopt, true},  // no user known: applies
        {row("f", true, nullptr, 0), user, false},
        {row("f", true, nullptr, 100), user, true},
        {row("f", true, nullptr, bucket), user, false},
        {row("f", true, nullptr, bucket + 1), user, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row.dump());
        EXPECT_EQ(evaluateFeatureFlagTargeting(c.row, c.user, "linux"), c.applies);
    }
}

TEST_F(FeatureFlagsTest, LoadEvaluatesMirrorsAndAnswersLookups) {
    serve(Json::array({row("ai_prompt_log", true), row("other_os", true, Json::array({"windows"})),
                       row("dup", 1), row("dup", 2)}));
    test::runTask(loadFeatureFlags());
    EXPECT_TRUE(isAiPromptLogEnabled());
    EXPECT_FALSE(isFeatureEnabled("other_os"));
    EXPECT_EQ(getFeatureValue("dup", 0), 2);  // a later row wins
    EXPECT_EQ(getFeatureValue("missing", "d"), "d");
    EXPECT_TRUE(isTokenBudgetEnabled());  // default
    ASSERT_TRUE(diskCopy());
    // Four rows make two flags: the windows-only row does not apply here, and the two "dup" rows
    // share one key.
    EXPECT_TRUE(tl::test::capturedLog().contains("[feature_flags] loaded 2 flags"));

    // The same scalar values again: the disk copy is not rewritten.
    Preferences::instance().setString("tl_feature_flags_cache", "{\"marker\":true}");
    // The marker is no flag the server sent, so any write during this load would replace it.
    test::runTask(loadFeatureFlags());
    EXPECT_EQ(*diskCopy(), "{\"marker\":true}");

    // Overrides come before everything.
    setFeatureFlagOverrides(Json{{"ai_prompt_log", false}});
    EXPECT_FALSE(isAiPromptLogEnabled());
}

// An equal object is served twice, yet the second load still writes, replacing the "{}" planted in
// between.
TEST_F(FeatureFlagsTest, ObjectValuesAlwaysCountAsAChange) {
    serve(Json::array({row("auto_dream_config", Json{{"enabled", false}})}));
    test::runTask(loadFeatureFlags());
    Preferences::instance().setString("tl_feature_flags_cache", "{}");
    test::runTask(loadFeatureFlags());
    EXPECT_NE(*diskCopy(), "{}");
}

TEST_F(FeatureFlagsTest, FailedLoadKeepsTheDiskCopyOfThePreviousRun) {
    Preferences::instance().setString("tl_feature_flags_cache", "{\"send_user_file\":true}");
    setFeatureFlagFetcher([]() -> QCoro::Task<Json> {
        throw std::runtime_error("relation \"feature_flags\" does not exist");
        // Never reached, but it makes the lambda a coroutine, so the exception arrives when the
        // task is awaited and not at the call.
        co_return Json();
    });
    test::runTask(loadFeatureFlags());
    EXPECT_TRUE(isSendUserFileEnabled());
    // Must stop the test here if nothing was logged, because last() needs a non-empty list.
    ASSERT_FALSE(tl::test::capturedLog().isEmpty());
    EXPECT_TRUE(tl::test::capturedLog().last().startsWith("[feature_flags] load failed, using disk cache: relation"));

    // A row with a non-integer rollout fails the whole load.
    serve(Json::array({row("x", true, nullptr, 12.5)}));
    test::runTask(onFeatureFlagsAuthChanged(QString("u1")));
    EXPECT_FALSE(isFeatureEnabled("x"));
    EXPECT_TRUE(tl::test::capturedLog().last().startsWith("[feature_flags] load failed"));

    // An empty first load leaves the previous run's copy answering.
    serve(Json::array());
    test::runTask(loadFeatureFlags());
    EXPECT_TRUE(isSendUserFileEnabled());
}

// Unparsable text counts as no copy at all: the load still completes and the flag falls back to
// its default, off.
TEST_F(FeatureFlagsTest, CorruptDiskCopyIsIgnored) {
    Preferences::instance().setString("tl_feature_flags_cache", "{not json");
    serve(Json::array());
    test::runTask(loadFeatureFlags());
    EXPECT_FALSE(isSendUserFileEnabled());
}

TEST_F(FeatureFlagsTest, AutoDreamSettings) {
    // Enabled is the default, and "auto_dream" outranks the "enabled" inside the config. Numbers
    // are cut to whole ones before the range check: maxTurns 0.5 becomes 0 and is dropped, while
    // minHours 0.5 becomes 0 and is kept; 12.9 turns become 12. A string or a negative minSessions
    // gives the default 5.
    const struct { Json flags; bool enabled; AutoDreamConfig config; } cases[] = {
        {Json::object(), true, {std::nullopt, 24, 5}},
        {Json{{"auto_dream_config", {{"enabled", false}}}}, false, {std::nullopt, 24, 5}},
        {Json{{"auto_dream", true}, {"auto_dream_config", {{"enabled", false}}}}, true, {std::nullopt, 24, 5}},
        {Json{{"auto_dream_config", {{"maxTurns", 0.5}, {"minHours", 0.5}, {"minSessions", "7"}}}}, true, {std::nullopt, 0, 5}},
        {Json{{"auto_dream_config", {{"maxTurns", 12.9}, {"minHours", 3}, {"minSessions", -1}}}}, true, {12, 3, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags.dump());
        setFeatureFlagOverrides(c.flags);
        EXPECT_EQ(isAutoDreamEnabled(), c.enabled);
        EXPECT_EQ(getAutoDreamConfig(), c.config);
    }
}

}  // namespace TL_UNITY_ID
