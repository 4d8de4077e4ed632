/*
 * Checks how the environment of a child process is put together from a parent, an overlay and
 * explicit entries, and how the shell and git programs are found. The first half feeds
 * hand-written maps to buildProcessEnvironment under the host's rules and under Windows' rules.
 * The second half sets real environment variables and reads back what the discovery functions
 * answer. Both the host override and the found shell are state shared by the whole process, so the
 * tests reset them around their checks.
 */
#include <gtest/gtest.h>

#include <QTemporaryFile>

#include "support/coro_test.h"
#include "utils/errors.h"
#include "utils/host_platform.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/shell_discovery.h"
#include "utils/shell/shell_test_support.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Switches the host rules to Windows' for one test.
struct WindowsRules {
    // The override applies to the whole process. Undoing it in the destructor restores the host's
    // rules even when a test is left early by an exception or a failed ASSERT.
    WindowsRules() { HostPlatform::overrideKindForTesting(HostPlatform::Kind::Windows); }
    ~WindowsRules() { HostPlatform::resetKindForTesting(); }
};

// The marker keeps a missing variable apart from one that is set but empty.
QString value(const EnvironmentMap &env, const QString &name) { return env.value(name).value_or(QStringLiteral("<unset>")); }

}  // namespace

TEST(ProcessEnvironment, InactiveWorkEnvironmentPassesTheParentThrough) {
    const EnvironmentMap parent{{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                                {QStringLiteral("TL_GIT_BASH_PATH"), QStringLiteral("/opt/git/bin/bash")},
                                {QStringLiteral("HOME"), QStringLiteral("/home/u")}};
    ProcessEnvironmentOptions options;
    options.parentEnvironment = parent;
    // An empty overlay contributes nothing, so the parent's entries pass through and just the
    // explicit ones change the outcome.
    options.overlay = EnvironmentMap();
    options.explicitEnvironment = EnvironmentMap{{QStringLiteral("PATH"), QStringLiteral("/explicit")}, {QStringLiteral("X"), QStringLiteral("1")}};
    const EnvironmentMap env = buildProcessEnvironment(options);
    EXPECT_EQ(value(env, QStringLiteral("PATH")), QStringLiteral("/explicit"));
    EXPECT_EQ(value(env, QStringLiteral("X")), QStringLiteral("1"));
    // The explicit PATH replaces the parent's value without joining the two. It also changes
    // place: PATH stood first in the parent and now follows HOME, so the order of names is part of
    // what is checked.
    EXPECT_EQ(env.names(), (QStringList{QStringLiteral("TL_GIT_BASH_PATH"), QStringLiteral("HOME"), QStringLiteral("PATH"), QStringLiteral("X")}));

    // Linux names are case-sensitive: Path and PATH are two variables
    EnvironmentMap map{{QStringLiteral("Path"), QStringLiteral("a")}};
    map.merge(QStringLiteral("PATH"), QStringLiteral("b"));
    EXPECT_EQ(map.entries().size(), 2u);

    // the default parent is the application's own environment
    qputenv("TL_ENV_TEST_MARKER", "present");
    EXPECT_EQ(value(buildProcessEnvironment(), QStringLiteral("TL_ENV_TEST_MARKER")), QStringLiteral("present"));
    // The variable lives in the environment of the test process, so it is removed before other
    // tests build on it.
    qunsetenv("TL_ENV_TEST_MARKER");
}

TEST(ProcessEnvironment, WindowsRulesWithAnActiveWorkEnvironment) {
    WindowsRules rules;
    const EnvironmentMap parent{{QStringLiteral("Path"), QStringLiteral("C:\\Windows;c:/tools/BIN;;C:\\Windows\\")},
                                {QStringLiteral("TL_GIT_BASH_PATH"), QStringLiteral("C:\\Program Files\\Git\\bin\\bash.exe")},
                                {QStringLiteral("virtual_env"), QStringLiteral("")},
                                {QStringLiteral("CONDA_PREFIX"), QStringLiteral("D:\\conda")},
                                {QStringLiteral("NODE_PATH"), QStringLiteral("E:\\node")}};
    const EnvironmentMap overlay{{QStringLiteral("PATH"), QStringLiteral("W:\\bin;C:\\TOOLS\\bin;C:\\Windows")},
                                 {QStringLiteral("NODE_PATH"), QStringLiteral("W:\\npm\\node_modules")},
                                 {QStringLiteral("VIRTUAL_ENV"), QStringLiteral("W:\\python")},
                                 {QStringLiteral("CONDA_PREFIX"), QStringLiteral("W:\\tools")}};
    ProcessEnvironmentOptions options;
    options.parentEnvironment = parent;
    options.overlay = overlay;
    const EnvironmentMap env = buildProcessEnvironment(options);

    // one PATH entry, under the overlay's spelling
    int pathEntries = 0;
    for (const auto &[name, v] : env.entries()) pathEntries += name.compare(QStringLiteral("path"), Qt::CaseInsensitive) == 0;
    EXPECT_EQ(pathEntries, 1);
    // The order is fixed: six folders derived from the inherited CONDA_PREFIX, the folder of the
    // configured Git bash, then the overlay's PATH. The parent's own pieces would follow, but each
    // is a duplicate or empty, so nothing comes after C:\Windows.
    EXPECT_EQ(env.value(QStringLiteral("PATH")), std::optional<QString>(
        QStringLiteral("D:\\conda;D:\\conda\\Library\\mingw-w64\\bin;D:\\conda\\Library\\usr\\bin;D:\\conda\\Library\\bin;"
                       "D:\\conda\\Scripts;D:\\conda\\bin;C:\\Program Files\\Git\\bin;W:\\bin;C:\\TOOLS\\bin;C:\\Windows")));
    // an empty inherited VIRTUAL_ENV counts as absent: the overlay's stays
    EXPECT_EQ(value(env, QStringLiteral("VIRTUAL_ENV")), QStringLiteral("W:\\python"));
    // A non-empty inherited CONDA_PREFIX wins over the overlay's. NODE_PATH is handled
    // differently: both values are kept, joined by a semicolon with the inherited one first.
    EXPECT_EQ(value(env, QStringLiteral("CONDA_PREFIX")), QStringLiteral("D:\\conda"));
    EXPECT_EQ(value(env, QStringLiteral("NODE_PATH")), QStringLiteral("E:\\node;W:\\npm\\node_modules"));

    // The first spelling of a folder stays: c:\a and the later C:\A count as C:/A, and b counts as
    // B. The empty piece is dropped, while C:\A\x is kept because whole paths are compared and not
    // prefixes.
    EXPECT_EQ(mergeWorkEnvironmentPath({QStringLiteral("C:/A")}, QStringLiteral("c:\\a;;B;b;C:\\A\\x")), QStringLiteral("C:/A;B;C:\\A\\x"));
    // Each bash path is reduced to its folder, with the one from the environment ahead of the one
    // passed in.
    EXPECT_EQ(managedWindowsBashBinPaths(EnvironmentMap{{QStringLiteral("TL_GIT_BASH_PATH"), QStringLiteral("C:\\Program Files\\Git\\bin\\bash.exe")}},
                                         QStringLiteral("C:\\other\\usr\\bin\\bash.exe")),
              (QStringList{QStringLiteral("C:\\Program Files\\Git\\bin"), QStringLiteral("C:\\other\\usr\\bin")}));
}

TEST(ShellDiscovery, ConfiguredBashPathDecidesAndIsKeptForTheProcess) {
    const struct { const char *configured; bool exists; QString error; } cases[] = {
        {"/nonexistent/bash", false, QStringLiteral("The configured Git Bash path does not exist: \"/nonexistent/bash\"")},
        {"", false, QStringLiteral("The configured Git Bash path does not exist: \"\"")},
        {"/usr/bin/bash", true, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.configured);
        // A shell once found is remembered, so every row starts from a reset and the answer
        // depends on its own variable alone.
        resetShellDiscoveryForTesting();
        qputenv("TL_GIT_BASH_PATH", c.configured);
        if (c.exists) {
            EXPECT_EQ(test::runTask(findSuitableShell()), QString::fromUtf8(c.configured));
        } else {
            try {
                // A working bash is offered as the argument, yet the call has to fail: a
                // configured path that does not exist is an error and not a reason to fall back.
                // The empty string counts as configured as well.
                test::runTask(findSuitableShell(test::systemBash()));
                ADD_FAILURE() << "expected a failure";
            } catch (const StateError &e) {
                EXPECT_EQ(e.message(), c.error);
            }
        }
    }
    qunsetenv("TL_GIT_BASH_PATH");
    // the first look-up stays: a later, unset variable does not change it
    EXPECT_EQ(test::runTask(findSuitableShell()), QStringLiteral("/usr/bin/bash"));
    // After the reset the variable is unset, so a real search takes place. Just the file name is
    // checked, because the folder differs between machines.
    resetShellDiscoveryForTesting();
    const QString systemBash = test::runTask(findSuitableShell());
    EXPECT_TRUE(systemBash.endsWith(QStringLiteral("/bash")));
    resetShellDiscoveryForTesting();
}

TEST(ShellDiscovery, PowerShellAndGit) {
    resetShellDiscoveryForTesting();
    // The match is exact and case-sensitive: "1" and "true" switch the tool on, while "TRUE" does
    // not.
    const struct { const char *value; bool enabled; } switches[] = {{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {"", false}};
    for (const auto &s : switches) {
        qputenv("TL_USE_POWERSHELL_TOOL", s.value);
        EXPECT_EQ(isPowerShellToolEnabled(), s.enabled) << s.value;
    }
    qunsetenv("TL_USE_POWERSHELL_TOOL");
    EXPECT_FALSE(isPowerShellToolEnabled());
    // this machine has no PowerShell
    EXPECT_FALSE(test::runTask(findPowerShell()).has_value());

    MinGitBinaryManager git;
    test::runTask(git.ensureReady());
    test::runTask(git.ensureReady());  // a second call shares the first resolution
    // ASSERT stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(git.gitPath().has_value());
    EXPECT_TRUE(git.gitPath()->endsWith(QStringLiteral("/git")));
    // Drops what was found, so that later tests search afresh.
    resetShellDiscoveryForTesting();
}

}  // namespace TL_UNITY_ID
