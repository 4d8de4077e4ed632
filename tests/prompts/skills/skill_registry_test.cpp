/*
 * Covers the way of a skill from a file on disk to the reminder that the model sees. Loaders turn
 * folders and command files into entries of a registry, the registry merges its sources by name
 * and filters them for a turn, and the listing injector writes the chosen ones into a message. The
 * activation set and the set of already sent names live outside the objects that use them, so
 * tests can rebuild a registry or drop messages and see what is remembered. Order matters
 * throughout, since a later load can replace an earlier entry.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "prompts/skills/skill_loaders.h"
#include "prompts/skills/skill_registry.h"
#include "prompts/skills/skill_listing.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// QFile does not create parent folders, so the path is made first. The file is flushed and closed
// when the local object goes out of scope, so a loader called afterwards sees the full text. A
// failed open ends only this helper, not the calling test.
void writeFile(const QString &path, const QString &text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

// Marks the description as written by the user, so that a test about another rule does not lose
// the skill for lacking one. Tests that need the opposite clear the flag afterwards.
std::shared_ptr<PromptCommand> skill(const QString &name, LoadedFrom from, const QString &description = QStringLiteral("d")) {
    auto c = std::make_shared<PromptCommand>();
    c->name = name;
    c->description = description;
    c->hasUserSpecifiedDescription = true;
    c->loadedFrom = from;
    return c;
}

// Keeps the order of the list, so comparisons with it check the position of entries as well as
// their presence.
QStringList namesOf(const PromptCommandList &list) {
    QStringList out;
    for (const auto &c : list) out << c->name;
    return out;
}

}  // namespace

// Skills take their name from the frontmatter, or else from their folders joined by colons, as in
// team:review. A SKILL.md directly in the root is not loaded, and nothing is looked for below a
// folder that has its own. Command files are named by path alone, so git/commit.md is git:commit
// despite its name key.
TEST(SkillLoaders, FolderNamesNamespacesAndPrecedence) {
    QTemporaryDir dir;
    const QString skills = dir.filePath(QStringLiteral("skills"));
    const QString commands = dir.filePath(QStringLiteral("commands"));
    writeFile(skills + QStringLiteral("/review/SKILL.md"), QStringLiteral("---\nname: code-review\n---\nReview."));
    writeFile(skills + QStringLiteral("/team/review/SKILL.md"), QStringLiteral("Team review."));
    writeFile(skills + QStringLiteral("/SKILL.md"), QStringLiteral("---\nname: root-level\n---\nIgnored."));
    writeFile(skills + QStringLiteral("/review/inner/SKILL.md"), QStringLiteral("---\nname: inner\n---\nNever looked for."));
    writeFile(skills + QStringLiteral("/deploy/SKILL.md"), QStringLiteral("---\nname: deploy\n---\nSkill deploy."));
    writeFile(commands + QStringLiteral("/git/commit.md"), QStringLiteral("---\nname: other\n---\nCommit."));
    writeFile(commands + QStringLiteral("/Deploy.MD"), QStringLiteral("Command Deploy."));
    writeFile(commands + QStringLiteral("/deploy.md"), QStringLiteral("Command deploy."));
    // A SKILL.md in a command folder makes the folder itself the command, tools:lint, and the
    // notes.md beside it is not loaded as one.
    writeFile(commands + QStringLiteral("/tools/lint/SKILL.md"), QStringLiteral("Lint."));
    writeFile(commands + QStringLiteral("/tools/lint/notes.md"), QStringLiteral("Not a command."));
    writeFile(commands + QStringLiteral("/a/b/c.md"), QStringLiteral("Deep."));

    SkillRegistry registry;
    FilesystemSkillLoader loader(registry);
    // Skills are loaded before commands because the later load wins when both define deploy.
    loader.loadSkillDirs(skills, CommandSource::userSettings);
    loader.loadCommandFiles(commands, CommandSource::userSettings);

    // The replaced deploy keeps the first place, which it got from the skills load, although its
    // content now comes from the command file. Deploy is a separate entry: the extension is
    // matched without regard to case, but names are not.
    EXPECT_EQ(namesOf(registry.all()),
              (QStringList{"deploy", "code-review", "team:review", "a:b:c", "git:commit", "tools:lint", "Deploy"}));
    EXPECT_EQ(registry.lookup(QStringLiteral("deploy"))->body, QStringLiteral("Command deploy."));  // the command wins
    EXPECT_EQ(registry.lookup(QStringLiteral("deploy"))->loadedFrom, LoadedFrom::commandsDeprecated);
    const PromptCommandPtr lint = registry.lookup(QStringLiteral("tools:lint"));
    EXPECT_EQ(lint->loadedFrom, LoadedFrom::commandsDeprecated);
    // The root is the folder on disk, review, and not the name code-review that the frontmatter
    // gives.
    EXPECT_EQ(registry.lookup(QStringLiteral("code-review"))->skillRoot, skills + QStringLiteral("/review"));
    EXPECT_EQ(registry.lookup(QStringLiteral("git:commit"))->description, QStringLiteral("Commit."));

    // A project skill loaded later replaces the user's of the same name.
    const QString project = dir.filePath(QStringLiteral("project-skills"));
    writeFile(project + QStringLiteral("/x/SKILL.md"), QStringLiteral("---\nname: code-review\n---\nProject review."));
    loader.loadSkillDirs(project, CommandSource::projectSettings);
    EXPECT_EQ(registry.lookup(QStringLiteral("code-review"))->source, CommandSource::projectSettings);
}

// The user's pdf hides the bundled one but keeps its place at the front of the merged list. A
// skill for another platform is missing from the list and from lookup by name alike.
TEST(SkillRegistry, MergedViewPrecedenceAndPlatforms) {
    SkillRegistry registry;
    registry.registerBundled(skill(QStringLiteral("pdf"), LoadedFrom::bundled, QStringLiteral("shipped")));
    registry.registerBundled(skill(QStringLiteral("other"), LoadedFrom::bundled));
    registry.registerUser(skill(QStringLiteral("pdf"), LoadedFrom::skills, QStringLiteral("mine")));
    auto mobile = skill(QStringLiteral("phone"), LoadedFrom::skills);
    mobile->platforms = {QStringLiteral("mobile")};
    registry.registerUser(mobile);
    EXPECT_EQ(namesOf(registry.all()), (QStringList{"pdf", "other"}));
    EXPECT_EQ(registry.lookup(QStringLiteral("pdf"))->description, QStringLiteral("mine"));
    EXPECT_EQ(registry.lookup(QStringLiteral("phone")), nullptr);
    try {
        // Each registration method checks where the skill came from, here by refusing a plugin
        // skill offered as a user's.
        registry.registerUser(skill(QStringLiteral("p"), LoadedFrom::plugin));
        FAIL();
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("registerUser requires loadedFrom=skills/commandsDeprecated (got plugin)"));
    }
}

TEST(SkillRegistry, ActiveSkillsFollowConditionsDomainsAndDescriptions) {
    SkillRegistry registry;
    auto vision = skill(QStringLiteral("vision"), LoadedFrom::bundled);
    // Both conditions have to hold: with an image, vision is active in single mode and absent in
    // multi mode.
    vision->activationConditions = {QStringLiteral("has_image"), QStringLiteral("model_mode=single")};
    registry.registerBundled(vision);
    auto misspelt = skill(QStringLiteral("misspelt"), LoadedFrom::bundled);
    // A condition that is not recognised does not block the skill, so misspelt shows up in both
    // active lists below.
    misspelt->activationConditions = {QStringLiteral("has_imag")};
    registry.registerBundled(misspelt);
    auto cooking = skill(QStringLiteral("cook"), LoadedFrom::bundled);
    cooking->domains = {QStringLiteral("cooking")};
    registry.registerBundled(cooking);
    auto plugin = skill(QStringLiteral("plug"), LoadedFrom::plugin);
    // A plugin skill without a description of its own is not offered to the model. The manual
    // skill below is left out too, because it disables model invocation.
    plugin->hasUserSpecifiedDescription = false;
    registry.registerPlugin(plugin);
    auto manual = skill(QStringLiteral("manual"), LoadedFrom::skills);
    manual->disableModelInvocation = true;
    registry.registerUser(manual);

    auto image = std::make_shared<UserMessage>(QStringLiteral("look"));
    // One default-made reference is enough, since the turn context only has to notice that the
    // user's message carries an image.
    image->photoRefs = std::vector<ChatImageRef>{ChatImageRef{}};
    auto toolResult = std::make_shared<UserMessage>(QStringLiteral("result"));
    // The call id is what marks this message as a tool result; its image list is the same as that
    // of the user's message.
    toolResult->toolCallId = QStringLiteral("c1");
    toolResult->photoRefs = image->photoRefs;

    const TurnContext withImage = TurnContext::from({image}, CompositeMode::single);
    EXPECT_EQ(namesOf(registry.getActiveSkillsFor(withImage, {QStringLiteral("cooking")})), (QStringList{"vision", "misspelt", "cook"}));
    EXPECT_EQ(namesOf(registry.getActiveSkillsFor(TurnContext::from({image}, CompositeMode::multi), {})), QStringList{"misspelt"});
    // A tool result carrying an image is not the user's message.
    EXPECT_FALSE(TurnContext::from({std::make_shared<UserMessage>(QStringLiteral("hi")), toolResult}, CompositeMode::single).hasImage);
    EXPECT_NE(registry.lookup(QStringLiteral("plug")), nullptr);  // still runnable by name
}

TEST(SkillRegistry, PathConditionedSkillsActivateOnceForTheSession) {
    // The set is shared by both registries and outlives the first, which is how the activation
    // reaches the second.
    auto activated = std::make_shared<QSet<QString>>();
    auto conditional = skill(QStringLiteral("ts-style"), LoadedFrom::skills);
    conditional->paths = QStringList{QStringLiteral("src/*.ts")};
    int told = 0;
    {
        SkillRegistry registry(activated);
        registry.addListener([&] { ++told; });
        registry.registerUser(conditional);
        // Until a matching path is seen, a skill with paths can be found neither by name nor among
        // the active ones.
        EXPECT_EQ(registry.lookup(QStringLiteral("ts-style")), nullptr);
        EXPECT_TRUE(registry.getActiveSkillsFor({}, {}).empty());
        // Patterns are relative to the given project folder. The first path ends in src/a.ts but
        // lies outside /proj, and the second is inside but has the wrong extension.
        EXPECT_TRUE(registry.activateConditionalSkillsForPaths({QStringLiteral("/elsewhere/src/a.ts")}, QStringLiteral("/proj")).isEmpty());
        EXPECT_TRUE(registry.activateConditionalSkillsForPaths({QStringLiteral("/proj/src/a.js")}, QStringLiteral("/proj")).isEmpty());
        // Listeners hear nothing when a conditional skill is registered or when no path matches;
        // only the activation itself counts.
        EXPECT_EQ(told, 0);
        EXPECT_EQ(registry.activateConditionalSkillsForPaths({QStringLiteral("/proj/src/a.ts")}, QStringLiteral("/proj")),
                  QStringList{"ts-style"});
        EXPECT_EQ(told, 1);
        EXPECT_NE(registry.lookup(QStringLiteral("ts-style")), nullptr);
    }
    SkillRegistry rebuilt(activated);  // the session's set carries the activation
    rebuilt.registerUser(conditional);
    EXPECT_NE(rebuilt.lookup(QStringLiteral("ts-style")), nullptr);
}

TEST(SkillListing, ListsEachSkillOnceWithinTheBudget) {
    auto sent = std::make_shared<QSet<QString>>();
    std::optional<qint64> window;
    // The window is captured by reference, so each budget call below sees its current value.
    SkillListingInjector injector([&] { return window; }, sent);
    // The budget is 4 percent of the window but at least 8000, which is also the value for an
    // unknown window: 200000 gives exactly 8000 and 1000000 gives 40000.
    EXPECT_EQ(injector.characterBudget(), 8000);
    window = 200000;
    EXPECT_EQ(injector.characterBudget(), 8000);
    window = 1000000;
    EXPECT_EQ(injector.characterBudget(), 40000);

    auto a = skill(QStringLiteral("a"), LoadedFrom::skills, QString(300, u'x'));
    auto b = skill(QStringLiteral("b"), LoadedFrom::skills, QStringLiteral("B"));
    b->whenToUse = QString();
    const MessageList first = injector.buildInjection({a, b});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first.front()->isMeta);
    // A single description is held to 250 characters: 249 of the 300 plus the ellipsis.
    EXPECT_EQ(first.front()->content(), QStringLiteral("<system-reminder>\nThe following skills are available for use with the Skill tool:\n\n- a: ") +
                                            QString(249, u'x') + QChar(0x2026) + QStringLiteral("\n- b: B\n</system-reminder>"));
    // Both names were recorded as sent by the first call, so there is no message at all, not an
    // empty reminder.
    EXPECT_TRUE(injector.buildInjection({a, b}).empty());
    auto c = skill(QStringLiteral("c"), LoadedFrom::skills, QStringLiteral("C"));
    EXPECT_TRUE(injector.buildInjection({a, b, c}).front()->content()->endsWith(QStringLiteral("tool:\n\n- c: C\n</system-reminder>")));
    // Forgets what was sent, so the next call lists all of the skills again in one message.
    injector.resetForReconnect();
    EXPECT_EQ(injector.buildInjection({a, b, c}).size(), 1u);

    // Over budget: shipped skills keep their lines, the others shrink or lose descriptions.
    auto shipped = skill(QStringLiteral("shipped"), LoadedFrom::bundled, QString(100, u's'));
    // The shipped line takes 111 of the 140 characters. Two line breaks and two prefixes such as
    // "- a: " take 12 more, and the 17 left are too few for both descriptions, so only the names
    // remain.
    const QString tight = SkillListingInjector::format({shipped, a, b}, 140);
    EXPECT_EQ(tight, QStringLiteral("- shipped: ") + QString(100, u's') + QStringLiteral("\n- a\n- b"));
    // Here 150 minus 111, a line break and the five characters of "- a: " leaves 33, which is 32
    // letters and the ellipsis. The result fills the budget exactly.
    const QString roomy = SkillListingInjector::format({shipped, a}, 150);
    EXPECT_EQ(roomy, QStringLiteral("- shipped: ") + QString(100, u's') + QStringLiteral("\n- a: ") + QString(32, u'x') + QChar(0x2026));
}

// A listing that left the conversation (a rewind past its prompt, compaction) no longer counts:
// the skills it named are listed again, while skills of a reminder still there are not.
TEST(SkillListing, SkillsWhoseReminderLeftTheConversationAreListedAgain) {
    auto sent = std::make_shared<QSet<QString>>();
    SkillListingInjector injector({}, sent);
    auto a = skill(QStringLiteral("a"), LoadedFrom::skills, QStringLiteral("A"));
    auto b = skill(QStringLiteral("b"), LoadedFrom::skills, QStringLiteral("B"));
    auto prompt = std::make_shared<UserMessage>(QStringLiteral("hello"));
    const MessageList first = injector.buildInjection({a});
    // Only b is new at this point, so the second reminder names b alone. That is why losing it
    // later brings back b and not a.
    const MessageList second = injector.buildInjection({a, b});
    ASSERT_EQ(second.size(), 1u);
    ASSERT_TRUE(isSkillListingReminder(*first.front()));
    EXPECT_FALSE(isSkillListingReminder(*prompt));

    // Passes in the messages that are still in the conversation. With both reminders present,
    // nothing needs to be listed again.
    injector.noteTurn({first.front(), prompt, second.front()});
    EXPECT_TRUE(injector.buildInjection({a, b}).empty());

    injector.noteTurn({first.front(), prompt});  // the second reminder was rewound away
    const MessageList again = injector.buildInjection({a, b});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again.front()->content()->endsWith(QStringLiteral("tool:\n\n- b: B\n</system-reminder>")));

    injector.noteTurn({prompt});  // every reminder gone
    EXPECT_EQ(*injector.buildInjection({a, b}).front()->content(),
              QStringLiteral("<system-reminder>\nThe following skills are available for use with the Skill tool:\n\n- a: A\n- b: B\n</system-reminder>"));
}

}  // namespace TL_UNITY_ID
