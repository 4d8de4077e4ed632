/*
 * Checks session cost totals in memory, as JSON text and on disk. Calls are recorded through
 * addCall, which feeds both the session totals and the usage per model; encode and decode carry
 * these through text, and saveSessionCost and readSessionCost through a file in the user's sandbox
 * project. The file test points the static app data root at a temporary folder and resets it as
 * its last step.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "services/state/session_cost_accumulator.h"
#include "services/state/session_cost_store.h"
#include "support/coro_test.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// What the model clients do after each call: price the usage and add it to the session.
void addCall(SessionCostAccumulator &acc, const QString &model, qint64 input, qint64 output, double cost) {
    acc.addInputTokens(input);
    acc.addOutputTokens(output);
    // addToTotalCostState replaces the model's entry with the usage it is given but adds the cost
    // to the session total. So usage must hold the model's running sum, while cost covers this
    // call alone. The second "model-a" call passes 1500 input tokens and 0.75 in usage, with a
    // cost of 0.25.
    ModelUsage usage = acc.usageForModel(model).value_or(ModelUsage{});
    usage.inputTokens += input;
    usage.outputTokens += output;
    usage.costUSD += cost;
    acc.addToTotalCostState(usage, model, cost);
}

}  // namespace

TEST(SessionCost, TotalsPerModelAndPerSession) {
    SessionCostAccumulator acc;
    EXPECT_FALSE(acc.usageForModel("never-used").has_value());  // a model not seen yet starts from zero

    addCall(acc, "model-a", 1000, 200, 0.5);
    addCall(acc, "model-a", 500, 100, 0.25);
    addCall(acc, "model-b", 10, 1, 0.01);
    EXPECT_EQ(acc.addCacheReadTokens(7), 7);
    EXPECT_EQ(acc.addCacheCreationTokens(3), 3);
    EXPECT_DOUBLE_EQ(acc.addApiDuration(120.5), 120.5);
    // The add methods return the new running total, not the amount added: 120.5 + 10 gives 130.5.
    EXPECT_DOUBLE_EQ(acc.addApiDuration(10), 130.5);
    acc.addToTotalLinesChanged(5, 2);
    acc.addToTotalLinesChanged(1, 0);

    // 1000 + 500 + 10 across both models. The 7 cache read and 3 cache creation tokens are counted
    // apart and do not enter this sum.
    EXPECT_EQ(acc.totalInputTokens, 1510);
    EXPECT_EQ(acc.totalOutputTokens, 301);
    EXPECT_DOUBLE_EQ(acc.totalCostUSD, 0.76);
    EXPECT_EQ(acc.totalLinesAdded, 6);
    EXPECT_EQ(acc.totalLinesRemoved, 2);
    ASSERT_EQ(acc.modelUsage().size(), 2u);
    const ModelUsage a = *acc.usageForModel("model-a");
    EXPECT_EQ(a.inputTokens, 1500);
    EXPECT_EQ(a.outputTokens, 300);
    EXPECT_DOUBLE_EQ(a.costUSD, 0.75);
    EXPECT_EQ(acc.usageForModel("model-b")->inputTokens, 10);

    acc.reset();
    EXPECT_EQ(acc.totalInputTokens, 0);
    EXPECT_DOUBLE_EQ(acc.totalCostUSD, 0);
    EXPECT_TRUE(acc.modelUsage().empty());
    // Wall time keeps running after a reset, so only an upper bound can be checked.
    EXPECT_LT(acc.totalDurationMs(), 1000);
}

TEST(SessionCost, FileFormRoundTrips) {
    const Json fresh = SessionCostAccumulator().toJson();
    QStringList keys;
    for (const auto &[k, v] : fresh.items()) keys << QString::fromStdString(k);
    // Comparing lists checks the order of the members as well as their names. The file test relies
    // on it when it expects the text to begin with totalCostUSD.
    EXPECT_EQ(keys, QStringList({"totalCostUSD", "totalAPIDuration", "lastDuration", "totalInputTokens",
                                 "totalOutputTokens", "totalCacheReadTokens", "totalCacheCreationTokens",
                                 "totalLinesAdded", "totalLinesRemoved", "modelUsage"}));
    // Costs stay floating point and token counts stay integers even when both are zero.
    EXPECT_TRUE(fresh["totalCostUSD"].is_number_float());
    EXPECT_TRUE(fresh["totalInputTokens"].is_number_integer());
    EXPECT_EQ(fresh["modelUsage"], Json::object());

    SessionCostAccumulator acc;
    addCall(acc, "m", 3, 4, 1.25);
    acc.addApiDuration(99.5);
    const QString text = acc.encode();
    EXPECT_FALSE(text.contains(' '));
    // 1.25 has an exact binary form, so its printed text is predictable; the counters addCall
    // never touches are still written, as zeros.
    EXPECT_TRUE(text.contains(R"("modelUsage":{"m":{"inputTokens":3,"outputTokens":4,"cacheReadTokens":0,"cacheCreationTokens":0,"webSearchRequests":0,"costUSD":1.25}})"));
    auto back = SessionCostAccumulator::decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_DOUBLE_EQ(back->totalCostUSD, 1.25);
    EXPECT_DOUBLE_EQ(back->totalAPIDuration, 99.5);
    EXPECT_EQ(back->totalOutputTokens, 4);
    EXPECT_EQ(back->modelUsage(), acc.modelUsage());

    // /cost lists models in first-use order; a restart keeps that order, it does not sort them.
    addCall(acc, "zeta", 1, 1, 0.1);
    addCall(acc, "alpha", 1, 1, 0.1);
    // "m" was used before the other two, so calling it again must not move it behind "alpha".
    addCall(acc, "m", 1, 1, 0.1);
    const auto reopened = SessionCostAccumulator::decode(acc.encode());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->modelOrder(), QStringList({"m", "zeta", "alpha"}));
    SessionCostAccumulator restored;
    restored.restoreFrom(*reopened);
    EXPECT_EQ(restored.modelOrder(), QStringList({"m", "zeta", "alpha"}));
}

TEST(SessionCost, DecodingIsLenientOnGapsAndStrictOnKinds) {
    const struct {
        const char *name;
        const char *text;
        bool decodes;
        double cost;
        std::size_t models;
    } cases[] = {
        {"integer cost reads as a double", R"({"totalCostUSD":1})", true, 1.0, 0},
        {"no model usage", R"({"totalCostUSD":0.5,"totalInputTokens":10.9})", true, 0.5, 0},
        {"model usage not an object", R"({"modelUsage":[1]})", true, 0, 0},
        {"text member skipped", R"({"modelUsage":{"a":"x","b":{"inputTokens":1},"c":null}})", true, 0, 1},
        {"nulls are zero", R"({"totalCostUSD":null,"lastDuration":null})", true, 0, 0},
        {"not JSON", "{", false, 0, 0},
        {"not an object", "[1]", false, 0, 0},
        {"text where a number is due", R"({"totalOutputTokens":"5"})", false, 0, 0},
        {"bad model field", R"({"modelUsage":{"a":{"costUSD":"1"}}})", false, 0, 0},
    };
    // Missing or null numbers read as zero, and a modelUsage that is not an object counts as
    // empty. Inside modelUsage, members that are not objects are dropped: of "a", "b" and "c" only
    // "b" remains, hence one model. A string in a numeric field fails the whole decode, also
    // within a model's entry.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto acc = SessionCostAccumulator::decode(QString::fromUtf8(c.text));
        ASSERT_EQ(acc.has_value(), c.decodes);
        // For input that must not decode, the cost and models columns mean nothing.
        if (!acc) continue;
        EXPECT_DOUBLE_EQ(acc->totalCostUSD, c.cost);
        EXPECT_EQ(acc->modelUsage().size(), c.models);
    }
    // Fractions of a token are cut off, not rounded: 10.9 becomes 10.
    EXPECT_EQ(SessionCostAccumulator::decode(R"({"totalInputTokens":10.9})")->totalInputTokens, 10);
    const auto b = SessionCostAccumulator::decode(R"({"modelUsage":{"b":{"inputTokens":1}}})")->usageForModel("b");
    EXPECT_DOUBLE_EQ(b->costUSD, 0.0);
}

TEST(SessionCost, WallTimeContinuesFromTheStoredDuration) {
    auto stored = SessionCostAccumulator::decode(R"({"lastDuration":5000.7})");
    ASSERT_TRUE(stored.has_value());
    // The clock goes on from the stored 5000.7 ms, so the reading is a range with about a second
    // of slack for the test itself.
    EXPECT_GE(stored->totalDurationMs(), 5000);
    EXPECT_LT(stored->totalDurationMs(), 6000);

    SessionCostAccumulator current;
    current.restoreFrom(*stored);
    EXPECT_GE(current.totalDurationMs(), 5000);
    EXPECT_LT(current.totalDurationMs(), 6000);

    // lastDuration is written as the whole elapsed time, including what was restored, so the next
    // restart continues from there too.
    const double written = current.toJson()["lastDuration"].get<double>();
    EXPECT_GE(written, 5000);
}

TEST(SessionCostFile, WrittenAndReadBackUnderTheUsersSandboxProject) {
    QTemporaryDir root;
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    SessionCostAccumulator acc;
    addCall(acc, "m", 10, 20, 0.125);
    acc.addToTotalLinesChanged(3, 1);

    test::runTask(saveSessionCost(acc, "session-1", "user-1"));
    // The folder name is "user_" plus the id, which is why "user-1" turns into "user_user-1".
    const QString path = root.path() + "/user_user-1/projects/default-sandbox/sessions/session-1.stats.json";
    ASSERT_TRUE(QFile::exists(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith(R"({"totalCostUSD":0.125,)"));

    auto back = test::runTask(readSessionCost("session-1", "user-1"));
    ASSERT_NE(back, nullptr);
    EXPECT_DOUBLE_EQ(back->totalCostUSD, 0.125);
    EXPECT_EQ(back->totalLinesAdded, 3);
    EXPECT_EQ(back->usageForModel("m")->outputTokens, 20);

    // A session without a file and one whose file does not decode both come back as null, with no
    // exception.
    EXPECT_EQ(test::runTask(readSessionCost("other", "user-1")), nullptr);
    QFile broken(root.path() + "/user_user-1/projects/default-sandbox/sessions/broken.stats.json");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{\"totalCostUSD\":\"lots\"}");
    // Closing flushes the buffered text, so the read that follows sees the full content.
    broken.close();
    EXPECT_EQ(test::runTask(readSessionCost("broken", "user-1")), nullptr);
    // A file an earlier build left in the project folder itself is still read.
    QFile older(root.path() + "/user_user-1/projects/default-sandbox/older.stats.json");
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write(acc.encode().toUtf8());
    older.close();
    ASSERT_NE(test::runTask(readSessionCost("older", "user-1")), nullptr);

    // Ids that would leave the folder give no file.
    for (const char *id : {"../escape", "a/b", "..", ""}) {
        SCOPED_TRACE(id);
        // An id is refused for a separator, for being "..", and for being empty. Reading then
        // yields null, as for an absent file.
        EXPECT_FALSE(sessionCostFilePath(QString::fromLatin1(id), "user-1").has_value());
        EXPECT_EQ(test::runTask(readSessionCost(QString::fromLatin1(id), "user-1")), nullptr);
    }
    // Saving has no result that could signal the refusal, so it throws.
    EXPECT_THROW(test::runTask(saveSessionCost(acc, "../escape", "user-1")), StateError);
    // Resolved from the project folder, "../escape" would end up at this path.
    EXPECT_FALSE(QFile::exists(root.path() + "/user_user-1/projects/escape.stats.json"));
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace TL_UNITY_ID
