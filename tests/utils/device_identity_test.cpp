/*
 * Checks how a device gets its short id and display name, and how a failed attempt to open a URL
 * is reported. Both the name sources and the URL opener are replaced through global test hooks,
 * which each test resets at its end so that later ones do not inherit the fakes.
 */
#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "utils/errors.h"
#include "utils/host_platform.h"
#include "utils/open_url.h"
#include "utils/platform/device_identity.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// The short id is the first eight characters in lower case; a shorter id is used whole, without
// padding. Parentheses are dropped from names and runs of blanks become one, which leaves the
// parentheses in label() to the id alone.
TEST(DeviceIdentity, ShortIdAndSanitizedName) {
    EXPECT_EQ(shortIdOf("3F2504E0-4F89-11D3-9A0C-0305E82C3301"), "3f2504e0");
    EXPECT_EQ(shortIdOf("AB"), "ab");
    EXPECT_EQ(shortIdOf(""), "");
    EXPECT_EQ(sanitizeName("  Dev (Office)\r\nBox\t\t2 "), "Dev Office Box 2");
    EXPECT_EQ(sanitizeName("( )\n"), "");

    const DeviceIdentity identity{"workstation", "3f2504e0", "linux"};
    EXPECT_EQ(identity.label(), "workstation (id 3f2504e0)");
    EXPECT_EQ(identity.runtimeLine(), "workstation (id 3f2504e0), linux");
}

TEST(DeviceIdentity, DisplayNameFallsBackToHostNameThenPlatform) {
    using Name = std::optional<QString>;
    auto computer = [](Name value, bool fails = false) {
        // The coroutine reads its captures through the closure, so the installed source must stay
        // in place until the task has finished.
        return [value, fails]() -> QCoro::Task<Name> {
            if (fails) throw std::runtime_error("no device information");
            co_return value;
        };
    };
    const QString platform = HostPlatform::name();
    const struct {
        const char *name;
        DeviceNameSources sources;
        QString expected;
    } cases[] = {
        {"computer name", {computer(QString("Lab (PC)\n")), [] { return Name("host"); }}, "Lab PC"},
        {"only parentheses", {computer(QString("( ) ")), [] { return Name("host-1"); }}, "host-1"},
        {"no computer name", {computer(std::nullopt), [] { return Name("host-2"); }}, "host-2"},
        {"device information fails", {computer(std::nullopt, true), [] { return Name("host-3"); }}, "host-3"},
        {"host name fails", {computer(std::nullopt), []() -> Name { throw std::runtime_error("x"); }}, platform},
        {"host name blank", {computer(QString("()")), [] { return Name("  "); }}, platform},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setDeviceNameSourcesForTesting(c.sources);
        EXPECT_EQ(test::runTask(resolveDeviceDisplayName()), c.expected);
    }
    // Ends the override; otherwise the lookup below would still use the last case's sources.
    setDeviceNameSourcesForTesting(std::nullopt);

    const auto identity = test::runTask(DeviceIdentity::forDevice("ABCDEF0123456789"));
    // The real name differs between machines, so it is just required not to be empty.
    EXPECT_FALSE(identity.name.isEmpty());
    EXPECT_EQ(identity.shortId, "abcdef01");
    EXPECT_EQ(identity.platform, platform);
}

TEST(OpenUrl, ReportsAFailureToLaunchOnce) {
    QStringList opened;
    setUrlOpenerForTesting([&](const QString &uri) {
        opened << uri;
        return uri.startsWith("https://");
    });
    EXPECT_NO_THROW(openUrlInSystemBrowser("https://example.invalid/login"));
    try {
        openUrlInSystemBrowser("bad://x");
        ADD_FAILURE() << "expected a state error";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), "Failed to open browser for bad://x");
    }
    // The failing address appears once, which shows that it is not tried again.
    EXPECT_EQ(opened, (QStringList{"https://example.invalid/login", "bad://x"}));
    // The opener holds a reference to the local list and must be gone before the test returns.
    setUrlOpenerForTesting(nullptr);
}

}  // namespace TL_UNITY_ID
