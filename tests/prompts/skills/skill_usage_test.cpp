/*
 * Checks two helpers around skills: a store that counts uses and lets their score fade, and a
 * detector that reports changed skill folders. The store runs on a clock held in a test variable,
 * so weeks pass at once, while the detector needs real files and a running event loop.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "prompts/skills/skill_change_detector.h"
#include "prompts/skills/skill_usage_store.h"
#include "support/coro_test.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(SkillUsage, UsesCountOncePerMinuteAndFadeWeekly) {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath(QStringLiteral("prefs.json")));
    qint64 now = 1'000'000'000'000;
    SkillUsageStore store([&]() -> Preferences & { return prefs; }, [&] { return now; });
    store.recordSkillUsage(QStringLiteral("pdf"));
    // This use comes 30 seconds after the first and is ignored. The minute runs from the last
    // counted use, so the one at 60 seconds counts, and so does the one at 120.
    now += 30'000;
    store.recordSkillUsage(QStringLiteral("pdf"));
    EXPECT_EQ(store.entries().value(QStringLiteral("pdf")).usageCount, 1);
    now += 30'000;
    store.recordSkillUsage(QStringLiteral("pdf"));
    now += 60'000;
    store.recordSkillUsage(QStringLiteral("pdf"));
    EXPECT_DOUBLE_EQ(store.getSkillUsageScore(QStringLiteral("pdf")), 3);
    EXPECT_DOUBLE_EQ(store.getSkillUsageScore(QStringLiteral("never")), 0);
    // The score halves every seven days, from 3 to 1.5. After 70 days halving alone would leave
    // about 0.003, but the factor stops at 0.1, which gives 0.3.
    now += 7 * 86'400'000LL;
    EXPECT_DOUBLE_EQ(store.getSkillUsageScore(QStringLiteral("pdf")), 1.5);
    now += 63 * 86'400'000LL;
    EXPECT_NEAR(store.getSkillUsageScore(QStringLiteral("pdf")), 0.3, 1e-9);

    // A new process reads what was stored; a corrupt value leaves the store empty.
    SkillUsageStore reread([&]() -> Preferences & { return prefs; }, [&] { return now; });
    test::runTask(reread.load());
    EXPECT_EQ(reread.entries().value(QStringLiteral("pdf")).usageCount, 3);
    prefs.setString(QStringLiteral("skillUsage"), QStringLiteral("{not json"));
    SkillUsageStore corrupt([&]() -> Preferences & { return prefs; }, [&] { return now; });
    test::runTask(corrupt.load());
    EXPECT_TRUE(corrupt.entries().isEmpty());
}

TEST(SkillChangeDetector, ABurstOfSavesGivesOneCallbackAndMissingFoldersAreNotWatched) {
    QTemporaryDir dir;
    const QString skills = dir.filePath(QStringLiteral("skills"));
    QDir().mkpath(skills + QStringLiteral("/one"));
    int calls = 0;
    SkillChangeDetector detector([&] { ++calls; });
    detector.watch({skills, dir.filePath(QStringLiteral("missing"))});
    EXPECT_EQ(detector.watchedFolders(), QSet<QString>{skills});
    for (int i = 0; i < 3; ++i) {
        QFile file(skills + QStringLiteral("/one/SKILL%1.md").arg(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    // Waits for the first callback before the pause starts, so slow file notifications do not use
    // up the time meant for catching a second one.
    ASSERT_TRUE(test::spinUntil([&] { return calls > 0; }));
    test::spin(600);  // a pause: a second call, were there one, would come in it
    EXPECT_EQ(calls, 1);
    // A new list replaces the old one, so an empty list ends all watching.
    detector.watch({});
    EXPECT_TRUE(detector.watchedFolders().isEmpty());
}

}  // namespace TL_UNITY_ID
