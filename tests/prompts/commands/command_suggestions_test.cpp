// Which slash commands the composer offers and in which order: the fuzzy matcher, the ranking
// of exact and prefix matches, the grouping with nothing typed, hidden commands and recent
// skills, the mid-input token, and the progressive argument hint.
#include <gtest/gtest.h>

#include "prompts/commands/command_suggestions.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Keeps the order of the suggestions, since order is what most of the checks here are about.
QStringList labelsOf(const std::vector<SlashCommandSuggestion> &list) {
    QStringList out;
    for (const auto &s : list) out << s.displayText;
    return out;
}

// Builds a command that counts as loaded from a skills folder. The source decides which group it
// is listed in, the user's own by default.
std::shared_ptr<PromptCommand> skill(const QString &name, CommandSource source = CommandSource::userSettings) {
    auto c = std::make_shared<PromptCommand>();
    c->name = name;
    c->description = QStringLiteral("A skill");
    c->source = source;
    c->loadedFrom = LoadedFrom::skills;
    return c;
}

TEST(CommandSuggestions, EmptyQueryListsLocalCommandsThenGroupsByOrigin) {
    CommandList commands = builtInCommands();
    // Added before "alpha" and from the project, so the expected order cannot come from the order
    // of insertion.
    commands.push_back(skill(QStringLiteral("Zeta"), CommandSource::projectSettings));
    commands.push_back(skill(QStringLiteral("alpha")));
    const QStringList labels = labelsOf(generateCommandSuggestions(QStringLiteral("/"), commands));
    // The seven local commands lead, followed by the user's skill, the project's skill and the
    // built-in prompt commands. Names are alphabetical within each of these groups.
    EXPECT_EQ(labels, (QStringList{"/compact", "/context", "/cost", "/files", "/insights", "/release-notes", "/reload-plugins",
                                   "/alpha", "/Zeta", "/commit", "/init", "/pr-comments", "/review", "/security-review"}));

    // A skill in recent use comes first and is not listed twice.
    const auto recent = generateCommandSuggestions(QStringLiteral("/ "), commands, [](const QString &name) {
        // A score above zero lifts "Zeta" over the local commands, while "alpha" stays in its
        // group with 0. The slash and space typed here still count as an empty query.
        return name == u"Zeta" ? 2.0 : 0.0;
    });
    EXPECT_EQ(recent.front().displayText, QStringLiteral("/Zeta"));
    EXPECT_EQ(labelsOf(recent).count(QStringLiteral("/Zeta")), 1);
}

TEST(CommandSuggestions, PrefixMatchesComeFirstShorterNamesBefore) {
    const QStringList labels = labelsOf(generateCommandSuggestions(QStringLiteral("/co"), builtInCommands()));
    ASSERT_GE(labels.size(), 4);
    // All four names start with "co", so length decides: 4 letters for "cost", 6 for "commit",
    // then the two with 7.
    EXPECT_EQ(labels.mid(0, 4), (QStringList{"/cost", "/commit", "/compact", "/context"}));
    // Once an argument is being typed the list closes; a space alone, as in the next check, still
    // keeps the command on offer.
    EXPECT_TRUE(generateCommandSuggestions(QStringLiteral("/review 42"), builtInCommands()).empty());
    EXPECT_EQ(labelsOf(generateCommandSuggestions(QStringLiteral("/review "), builtInCommands())).first(), QStringLiteral("/review"));
    // A query of 33 letters gives an empty list and no error.
    EXPECT_TRUE(generateCommandSuggestions(QStringLiteral("/") + QString(33, u'a'), builtInCommands()).empty());
}

TEST(CommandSuggestions, HiddenExactNameIsOfferedUnlessAVisibleOneShadowsIt) {
    CommandList commands = builtInCommands();
    auto hidden = skill(QStringLiteral("secret"));
    hidden->isHidden = true;
    commands.push_back(hidden);
    // Typing the full name is enough to bring up a hidden command, although the plain listing
    // below leaves it out.
    EXPECT_EQ(labelsOf(generateCommandSuggestions(QStringLiteral("/secret"), commands)).first(), QStringLiteral("/secret"));
    EXPECT_FALSE(labelsOf(generateCommandSuggestions(QStringLiteral("/"), commands)).contains(QStringLiteral("/secret")));
    auto hiddenCost = skill(QStringLiteral("cost"));
    hiddenCost->isHidden = true;
    commands.push_back(hiddenCost);
    const auto list = generateCommandSuggestions(QStringLiteral("/cost"), commands);
    // Both commands would be shown as "/cost", so the id is compared to tell that the visible
    // local command is in front.
    EXPECT_EQ(list.front().id, QStringLiteral("cost:local"));
}

TEST(CommandSuggestions, BitapToleratesTyposWithinTheThreshold) {
    const auto match = [](const QString &text, const QString &pattern) {
        return bitapSearch(text, pattern, createPatternAlphabet(pattern));
    };
    EXPECT_TRUE(match(QStringLiteral("compact"), QStringLiteral("compact")).isMatch);
    // A perfect match scores 0.001 and not 0, the lowest score the matcher gives.
    EXPECT_DOUBLE_EQ(match(QStringLiteral("compact"), QStringLiteral("compact")).score, 0.001);
    EXPECT_TRUE(match(QStringLiteral("compact"), QStringLiteral("compcat")).isMatch) << "one swap";
    EXPECT_FALSE(match(QStringLiteral("files"), QStringLiteral("xyz")).isMatch);
    // An overlong pattern is simply no match, even though it consists of the same letter as the
    // text.
    EXPECT_FALSE(match(QStringLiteral("a"), QString(33, u'a')).isMatch);
}

TEST(CommandSuggestions, MidInputTokenAndArguments) {
    // The cursor stands at 8, the end of the text, and the result holds the token with the index
    // of its slash, 4.
    EXPECT_EQ(findMidInputSlashCommand(QStringLiteral("see /rev"), 8), (MidInputSlashCommand{QStringLiteral("/rev"), 4}));
    // The slash must follow white space, so a path such as "see/rev" is no token, and one at the
    // very start is left to the ordinary suggestions.
    EXPECT_FALSE(findMidInputSlashCommand(QStringLiteral("see/rev"), 7));
    EXPECT_FALSE(findMidInputSlashCommand(QStringLiteral("/rev"), 4));
    EXPECT_EQ(parseArguments(QStringLiteral("a 'b c' d")), (QStringList{"a", "b c", "d"}));
    // A quote that is never closed stays in the word as a plain character, and the text is split
    // at the spaces.
    EXPECT_EQ(parseArguments(QStringLiteral("a 'b c")), (QStringList{"a", "'b", "c"}));
    // One value typed for two names leaves "mode" to be hinted; when each name has its value there
    // is no hint.
    EXPECT_EQ(generateProgressiveArgumentHint({"file", "mode"}, {"x"}), QStringLiteral("[mode]"));
    EXPECT_FALSE(generateProgressiveArgumentHint({"file"}, {"x"}));
}

}  // namespace

}  // namespace TL_UNITY_ID
