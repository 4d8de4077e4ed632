/*
 * Checks that a post-sampling secret scan blocks a reply holding credentials and keeps the user's
 * configured hooks from running. The fixture supplies a counting scan function and builds the hook
 * input. The global registry matters for the first half alone, where repeated setup must not add
 * the scanner again; the dispatcher then gets its scanner entry directly. One blocked and one
 * unblocked message share the same recorder, so the flag it sets has to be read in that order.
 */
#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/internal/post_sampling_hook.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

struct SecretScannerFixture : ::testing::Test {
    int scans = 0;
    // A stand-in rule table: one finding per rule that matches.
    SecretScanFunction scan = [this](const QString &text) {
        ++scans;
        QStringList ids;
        if (text.contains("tok_")) ids << "demo-token";
        if (text.contains("-----BEGIN")) ids << "private-key";
        if (text.contains("tok_")) ids << "demo-token";  // a second match of a rule is reported once
        return ids;
    };
    // The registry is process-wide, so it is emptied before and after a test; a hook left behind
    // would change the size counted below.
    void SetUp() override { globalHookRegistry().resetForTesting(); }
    void TearDown() override { globalHookRegistry().resetForTesting(); }
    static HookInputPtr sampling(std::optional<QString> text) {
        auto in = std::make_shared<PostSamplingInput>();
        in->sessionId = "s";
        in->assistantText = text;
        return in;
    }
};

}  // namespace

TEST_F(SecretScannerFixture, BlocksCredentialsAndStopsConfiguredHooks) {
    initBuiltinInternalHooks(scan);
    initBuiltinInternalHooks(scan);
    // With another hook present, a further setup must still recognise its own entry: three setup
    // calls and one registration leave two entries, the scanner first.
    globalHookRegistry().registerInternal({HookEvent::postSampling, "session_memory", nullptr});
    initBuiltinInternalHooks(scan);
    const auto &internal = globalHookRegistry().internalHooks(HookEvent::postSampling);
    ASSERT_EQ(internal.size(), 2u);
    EXPECT_EQ(internal[0].name, "secret_scanner");

    bool configuredRan = false;
    class Recorder : public HookExecutor {
    public:
        bool *ran;
        explicit Recorder(bool *r) : ran(r) {}
        QCoro::Task<HookExecutionResult> run(HookConfigPtr, HookInputPtr, std::optional<int>, HookPromptCallback, AbortSignalPtr) override {
            *ran = true;
            co_return HookExecutionResult{};
        }
    };
    auto recorder = std::make_shared<Recorder>(&configuredRan);
    HookDispatcher dispatcher([&](const HookConfig &) -> HookExecutorPtr { return recorder; }, nullptr, nullptr, nullptr);
    const HookConfigList user{HookConfig::fromJson(Json::parse(R"({"type":"command","command":"x"})"))};

    // The scan yields demo-token, private-key, demo-token; the message names the two rules in the
    // order first found.
    const auto blocked = runTask(dispatcher.dispatch(sampling("here: tok_abc and -----BEGIN KEY"), {internalEntryFor(scan)}, {}, {}, user));
    EXPECT_FALSE(configuredRan);
    ASSERT_EQ(blocked.blockingErrors.size(), 1);
    EXPECT_EQ(blocked.blockingErrors[0],
              "Your output appears to contain secret credentials (detected: demo-token, private-key). Do NOT echo API keys, "
              "tokens, or other credentials back to the user. Redact the values and try again.");
    EXPECT_EQ(blocked.blockingHookName, "secret_scanner");

    // The blocked dispatch already counted a scan, so the counter restarts; configuredRan is still
    // false and can turn true through the next dispatch alone.
    scans = 0;
    const auto clean = runTask(dispatcher.dispatch(sampling(std::nullopt), {internalEntryFor(scan)}, {}, {}, user));
    EXPECT_EQ(scans, 0);  // a message with only tool calls is not scanned
    EXPECT_TRUE(configuredRan);
    EXPECT_FALSE(clean.hasBlock());
}

}  // namespace TL_UNITY_ID
