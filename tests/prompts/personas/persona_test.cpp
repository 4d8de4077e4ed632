// Personas, their registry, the computed sections and the persona texts.
#include <gtest/gtest.h>

#include <QDate>

#include "constants/persona_prompts.h"
#include "feature_flags.h"
#include "prompts/personas/persona.h"
#include "prompts/personas/prompt_sections.h"
#include "prompts/personas/system_prompt.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Checks the personas and the prompt parts derived from them: the registry's order and fallback,
// the fixed texts of each persona, the list of dynamic sections, and the builders that turn a
// PromptContext into text or into nothing. Helpers reduce sections to ids and long texts to
// headings, so a failure shows which entry moved. Feature flags are shared by the whole process
// and change which sections and items appear, so the fixture resets them before and after each
// test.
class PersonaTest : public ::testing::Test {
protected:
    void SetUp() override { resetFeatureFlagsForTesting(); }
    void TearDown() override { resetFeatureFlagsForTesting(); }
};

// Takes just the ids, so callers compare which sections are offered and in what order, not what
// they say.
QStringList sectionIds(const Persona &persona, const PromptContext &context) {
    QStringList ids;
    for (const PromptSection &section : persona.dynamicSections(context)) ids << section.id;
    return ids;
}

QStringList headings(const QStringList &texts) {
    QStringList out;
    // Keeps the first line and cuts it at 30 characters, which is why an expected heading further
    // down ends in "orchar".
    for (const QString &text : texts) out << text.section(QLatin1Char('\n'), 0, 0).left(30);
    return out;
}

TEST_F(PersonaTest, RegistryListsTheFiveInOrderAndFallsBackToGeneral) {
    QStringList ids;
    for (const PersonaPtr &persona : PersonaRegistry::all()) ids << persona->id;
    // Compares the first five entries only, so personas registered after them do not break this
    // check.
    EXPECT_EQ(ids.mid(0, 5), (QStringList{"general", "pomology", "cooking", "dev", "office"}));
    // A stored id may name a persona that no longer exists; an unknown id and a null one both
    // resolve to "general" instead of failing.
    EXPECT_EQ(PromptComposer::getActivePersona(QStringLiteral("removed"))->id, QStringLiteral("general"));
    EXPECT_EQ(PromptComposer::getActivePersona(QString())->id, QStringLiteral("general"));

    int always = 0;
    for (const PersonaPtr &persona : PersonaRegistry::all()) always += persona->alwaysEnabled ? 1 : 0;
    // Counts over the whole registry, so a further persona marked alwaysEnabled would fail here.
    EXPECT_EQ(always, 1);
    const PersonaPtr general = PersonaRegistry::get(QStringLiteral("general"));
    // "general" is on even with an empty list of enabled ids, while "dev" stays off unless the
    // list names it.
    EXPECT_TRUE(isPersonaEnabled(*general, {}));
    EXPECT_FALSE(isPersonaEnabled(*PersonaRegistry::get(QStringLiteral("dev")), {QStringLiteral("office")}));
    EXPECT_EQ(PersonaRegistry::get(QStringLiteral("pomology"))->displayName, QStringLiteral("果树专家"));
    EXPECT_EQ(PersonaRegistry::get(QStringLiteral("office"))->domainIds, (QStringList{"general", "workbench"}));
}

TEST_F(PersonaTest, StaticTextsFollowEachPersonasOrderAndShareSixTexts) {
    // Six texts are common to all five personas, and the first and third are their own, which
    // makes 8. "pomology" has two more and reaches 10.
    const QMap<QString, int> sizes{{"general", 8}, {"cooking", 8}, {"dev", 8}, {"office", 8}, {"pomology", 10}};
    const QStringList general = PersonaRegistry::get(QStringLiteral("general"))->staticSections();
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QStringList texts = PersonaRegistry::get(it.key())->staticSections();
        // Fatal on a mismatch, because the lines below index into the list.
        ASSERT_EQ(texts.size(), it.value());
        EXPECT_TRUE(texts[0].startsWith(QStringLiteral("You are an interactive agent that helps users with")));
        EXPECT_EQ(texts[1], general[1]);  // "# System"
        // Tests for presence and not position: pomology puts an extra text at index 3, which
        // shifts the shared ones behind it. The slice starts at 3 because index 0 and index 2
        // differ between personas.
        for (const QString &shared : general.mid(3)) EXPECT_TRUE(texts.contains(shared));
    }
    // The opening text has no heading and was checked above, so mid(1) leaves it out.
    EXPECT_EQ(headings(PersonaRegistry::get(QStringLiteral("pomology"))->staticSections()).mid(1),
              (QStringList{"# System", "# Doing tasks", "# Memory exclusions for orchar", "# Executing actions with care",
                           "# Using your tools", "# Tone and style", "# Communicating with the user", "# Skills",
                           "# State staleness"}));
    // The security paragraph belongs to the two building personas only.
    for (const QString id : {"dev", "office"})
        EXPECT_TRUE(PersonaRegistry::get(id)->staticSections()[0].contains(QStringLiteral("CTF challenges")));
    // `id` is a QString by value because the list holds plain string literals, each converted on
    // its pass through the loop.
    for (const QString id : {"general", "cooking", "pomology"})
        EXPECT_FALSE(PersonaRegistry::get(id)->staticSections()[0].contains(QStringLiteral("CTF challenges")));
    // Bullet counts of the "# Doing tasks" sections.
    const QMap<QString, int> bullets{{"general", 5}, {"cooking", 6}, {"pomology", 13}, {"dev", 16}, {"office", 16}};
    for (auto it = bullets.cbegin(); it != bullets.cend(); ++it) {
        const QString doing = PersonaRegistry::get(it.key())->staticSections()[2];
        // Counts a dash directly after a line break, so indented sub-items are not included.
        EXPECT_EQ(doing.count(QStringLiteral("\n- ")), it.value()) << it.key().toStdString();
    }
}

TEST_F(PersonaTest, DynamicSectionListFollowsContextAndFlags) {
    PromptContext context;
    const PersonaPtr general = PersonaRegistry::get(QStringLiteral("general"));
    const PersonaPtr dev = PersonaRegistry::get(QStringLiteral("dev"));
    // "language" and "mcp_platform" are listed although this context sets neither. The list only
    // offers sections; their builders decide later whether there is any text.
    const QStringList base{"session_guidance", "language", "mcp_platform", "summarize_tool_results", "frc", "token_budget"};
    EXPECT_EQ(sectionIds(*general, context), base);
    EXPECT_EQ(sectionIds(*dev, context), base + QStringList{"scratchpad"});
    EXPECT_EQ(sectionIds(*PersonaRegistry::get(QStringLiteral("office")), context).last(), QStringLiteral("scratchpad"));

    // Memory needs both the context flag and the conversation's guidelines.
    context.memoryEnabled = true;
    // The flag alone is not enough, since there is no function yet to supply the text.
    EXPECT_FALSE(sectionIds(*general, context).contains(QStringLiteral("memory_guidelines")));
    context.memoryGuidelines = [] { return QStringLiteral("# Memory"); };
    // Index 1 puts the guidelines directly behind "session_guidance" and ahead of the rest.
    EXPECT_EQ(sectionIds(*general, context)[1], QStringLiteral("memory_guidelines"));

    // "token_budget" closes the base list, so with the flag off "frc" becomes the last entry for
    // general, while dev still ends with its added "scratchpad".
    setFeatureFlagOverrides(Json{{"token_budget", false}});
    EXPECT_EQ(sectionIds(*general, PromptContext{}).last(), QStringLiteral("frc"));
    EXPECT_EQ(sectionIds(*dev, PromptContext{}).last(), QStringLiteral("scratchpad"));
}

TEST_F(PersonaTest, SessionGuidanceItemsFollowTheVisibleTools) {
    struct Case {
        QStringList tools;
        bool skills;
        bool fork;
        QStringList expectedStarts;
    };
    // Some items need two conditions at once: EnterPlanMode counts only together with
    // ExitPlanMode, and Skill only when skills are available. With the fork flag on, the three
    // Agent items give way to a single one, so Agent alone yields either three lines or one.
    const Case cases[] = {
        {{}, false, false, {}},
        {{"EnterPlanMode"}, false, false, {}},
        {{"EnterPlanMode", "ExitPlanMode"}, false, false, {"Use the EnterPlanMode tool BEFORE"}},
        {{"AskUserQuestion"}, false, false, {"If the user denies a tool call"}},
        {{"Agent"}, false, false, {"Use the Agent tool with specialized agents", "For simple, directed", "For broader"}},
        {{"Agent"}, false, true, {"Calling the Agent tool without a subagent_type creates a fork"}},
        {{"Skill"}, false, false, {}},
        {{"Skill"}, true, false, {"Skills provide specialized capabilities", "/<skill-name> (e.g., /commit)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tools.join(',').toStdString());
        // Set on every row, false included, so the flag of the fork row does not carry over to the
        // rows after it.
        setFeatureFlagOverrides(Json{{"fork_subagent", c.fork}});
        PromptContext context;
        context.toolNames = QSet<QString>(c.tools.begin(), c.tools.end());
        context.skillsAvailable = c.skills;
        const std::optional<QString> text = buildSessionGuidance(context);
        // With no item to show, the builder returns nothing at all instead of a heading with an
        // empty list.
        if (c.expectedStarts.isEmpty()) {
            EXPECT_FALSE(text.has_value());
            continue;
        }
        ASSERT_TRUE(text.has_value());
        QStringList lines = text->split(QLatin1Char('\n'));
        // takeFirst() also removes the heading, leaving one line per item for the comparison
        // below.
        EXPECT_EQ(lines.takeFirst(), QStringLiteral("# Session-specific guidance"));
        // Equal sizes rule out surplus items and keep the index in the loop within both lists.
        ASSERT_EQ(lines.size(), c.expectedStarts.size());
        for (int i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].startsWith(QStringLiteral("- ") + c.expectedStarts[i])) << lines[i].toStdString();
    }
}

TEST_F(PersonaTest, LanguageAndPlatformSections) {
    PromptContext context;
    EXPECT_FALSE(buildLanguageSection(context));
    // A language that is set but empty has to count as unset, or the prompt would ask for answers
    // in a nameless language.
    context.language = QString();
    EXPECT_FALSE(buildLanguageSection(context));
    context.language = QStringLiteral("日本語");
    EXPECT_EQ(*buildLanguageSection(context),
              QStringLiteral("# Language\nAlways respond in 日本語. Use 日本語 for all explanations, comments, and "
                             "communications with the user. Technical terms and code identifiers should remain in "
                             "their original form."));
    // Without a platform there is no section; a desktop platform gets the configuration text, and
    // "ios" a note that the feature is for desktops.
    EXPECT_FALSE(buildMcpPlatform(context));
    context.platform = QStringLiteral("windows");
    EXPECT_TRUE(buildMcpPlatform(context)->startsWith(QStringLiteral("- MCP servers are configured by the user")));
    context.platform = QStringLiteral("ios");
    EXPECT_TRUE(buildMcpPlatform(context)->contains(QStringLiteral("**Desktop-only feature**")));

    EXPECT_EQ(languageNameForCode(QStringLiteral("zh")), QStringLiteral("中文"));
    EXPECT_EQ(languageNameForCode(QStringLiteral("es")), QStringLiteral("Español"));
    // An unlisted code gives no name, so a caller has to handle the empty result and does not get
    // the code back.
    EXPECT_FALSE(languageNameForCode(QStringLiteral("pt")));
}

TEST_F(PersonaTest, SubagentPromptClosesWithNotesAndLocalDate) {
    const QStringList parts = PromptComposer::enhanceWithEnvDetails({QStringLiteral("Agent body")}, QStringLiteral("m1"));
    // The body passed in stays first and unchanged; the notes and the environment block are
    // appended as separate parts.
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0], QStringLiteral("Agent body"));
    EXPECT_TRUE(parts[1].startsWith(QStringLiteral("Notes:\n- Always use absolute file paths when calling file tools.\n")));
    EXPECT_EQ(parts[2], QStringLiteral("# Environment\n- Model: m1\n- Today's date: ") +
                            QDate::currentDate().toString(Qt::ISODate));
}

}  // namespace

}  // namespace TL_UNITY_ID
