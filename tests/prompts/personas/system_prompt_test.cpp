// The composed system prompt of each persona, the overrides, the section memo and its key.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>

#include "feature_flags.h"
#include "prompts/personas/persona.h"
#include "prompts/personas/prompt_sections.h"
#include "prompts/personas/system_prompt.h"
#include "query/ai_service.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Builds system prompts through AiService and compares them with golden files, for each persona
// and for the overrides. The fixture's config holds callbacks that read its own fields, so a test
// switches persona, language or overrides by assigning a field. Dynamic sections go through a
// SectionEvaluator that stores results; the later tests show which changes lead to a new
// computation and which need invalidate(). Feature flags act on the whole process and are reset
// around each test.
QSet<QString> fullToolSet() {
    return {QStringLiteral("Agent"),        QStringLiteral("AskUserQuestion"), QStringLiteral("EnterPlanMode"),
            QStringLiteral("ExitPlanMode"), QStringLiteral("Skill"),           QStringLiteral("Read")};
}

// Fixes language, platform and skills by hand so that the golden texts do not depend on the
// machine running the tests.
PromptContext richContext(const QSet<QString> &tools) {
    PromptContext context;
    context.toolNames = tools;
    context.language = QStringLiteral("中文");
    context.platform = QStringLiteral("windows");
    context.skillsAvailable = true;
    return context;
}

QString goldenPath(const QString &name) {
    // Points into the source tree, so files rewritten in update mode replace the stored ones
    // directly.
    return (tl::test::sourceDir() + QStringLiteral("/tests/prompts/personas/golden/")) + name + QStringLiteral(".txt");
}

// Compares with the stored text; TL_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const QString &name, const QString &actual) {
    QFile file(goldenPath(name));
    // Only the presence of the variable counts, so TL_UPDATE_GOLDEN=0 rewrites the files as well.
    if (qEnvironmentVariableIsSet("TL_UPDATE_GOLDEN")) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(actual.toUtf8());
        // Leaves before the comparison: an update run accepts whatever text was built, and only
        // the next normal run checks it.
        return;
    }
    // ASSERT returns from this helper alone, so a missing file is reported and the calling test
    // goes on with its next prompt.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << goldenPath(name).toStdString();
    EXPECT_EQ(QString::fromUtf8(file.readAll()), actual) << "golden " << name.toStdString();
}

class SystemPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetFeatureFlagsForTesting();
        // Captures `this` and not the value, so a persona id assigned after the service was built
        // still takes effect on the next prompt.
        config.activePersonaIdProvider = [this] { return personaId; };
        config.promptContextBuilder = [this](const QSet<QString> &tools) -> std::optional<PromptContext> {
            ++contextBuilds;
            PromptContext context = richContext(tools);
            // Replaces the fixed language of richContext() with the fixture's field, which a test
            // may change or reset.
            context.language = language;
            return context;
        };
        config.systemPromptOverridesProvider = [this] { return overrides; };
    }
    void TearDown() override { resetFeatureFlagsForTesting(); }

    AiServiceConfig config;
    std::optional<QString> personaId = QStringLiteral("general");
    std::optional<QString> language = QStringLiteral("中文");
    std::optional<SystemPromptOverrides> overrides;
    int contextBuilds = 0;
};

TEST_F(SystemPromptTest, EveryPersonaComposesItsGoldenPrompt) {
    // One service serves all five personas, because the id is asked for again on each call.
    AiService service(config);
    for (const QString id : {"general", "pomology", "cooking", "dev", "office"}) {
        personaId = id;
        expectGolden(QStringLiteral("persona_") + id, service.buildSystemPrompt(fullToolSet()).text());
    }
    // With no tools, no language and no platform only the constant sections remain.
    personaId = QStringLiteral("dev");
    language.reset();
    config.promptContextBuilder = nullptr;
    // A new service takes up the changed config, in which no builder supplies a context any more.
    AiService bare(config);
    expectGolden(QStringLiteral("persona_dev_bare"), bare.buildSystemPrompt({}).text());
}

TEST_F(SystemPromptTest, OverridesReplaceOrExtendThePersonaPrompt) {
    struct Case {
        const char *name;
        std::optional<QString> custom;
        std::optional<QString> append;
    };
    // The last row sets both values to empty strings, which is a different input from
    // std::nullopt; its golden file records how that case comes out.
    const Case cases[] = {
        {"custom_and_append", QStringLiteral("Be a pirate."), QStringLiteral("Answer in rhymes.")},
        {"custom_only", QStringLiteral("Be a pirate."), std::nullopt},
        {"append_only", std::nullopt, QStringLiteral("Answer in rhymes.")},
        {"empty_custom", QStringLiteral(""), QStringLiteral("")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        overrides = SystemPromptOverrides{c.custom, c.append};
        AiService service(config);
        expectGolden(QStringLiteral("override_") + QString::fromLatin1(c.name),
                     service.buildSystemPrompt(fullToolSet()).text());
    }
    overrides = SystemPromptOverrides{QStringLiteral("Be a pirate."), QStringLiteral("Answer in rhymes.")};
    AiService service(config);
    // Spelled out here in addition to the golden file, so regenerating the files cannot hide a
    // change: the custom text replaces the whole persona prompt, and the appended text follows
    // after a blank line.
    EXPECT_EQ(service.buildSystemPrompt(fullToolSet()).text(), QStringLiteral("Be a pirate.\n\nAnswer in rhymes."));
}

TEST_F(SystemPromptTest, SectionsAreComputedOnceUntilTheToolSetChanges) {
    int computed = 0;
    // `computed` is captured by reference so that the test sees the count, but `id` by copy,
    // because the inner lambda runs long after this parameter is gone.
    auto counting = [&computed](const QString &id) {
        return PromptSection{id, [&computed, id]() -> std::optional<QString> {
                                 ++computed;
                                 return id == u"empty" ? std::nullopt : std::optional<QString>(id);
                             }};
    };
    SectionEvaluator evaluator;
    const std::vector<PromptSection> sections{counting("a"), counting("empty"), counting("b")};
    // "empty" is computed but returns nothing, so it is left out of the list.
    EXPECT_EQ(evaluator.resolve(sections), (QStringList{"a", "b"}));
    EXPECT_EQ(evaluator.resolve(sections), (QStringList{"a", "b"}));
    // The first resolve computes a, empty and b, which makes 3, and the second adds none. If a
    // missing result were not stored, "empty" would run again and the count would be 4.
    EXPECT_EQ(computed, 3) << "a stored nothing is a cached result too";
    evaluator.invalidate();
    evaluator.resolve(sections);
    // Invalidation drops all three results, so one more resolve brings the count from 3 to 6.
    EXPECT_EQ(computed, 6);

    // Through the service: the memo lives across calls until the key changes.
    auto memo = std::make_shared<SectionEvaluator>();
    // The test keeps its own shared pointer to the memo, so it can look at the size and invalidate
    // it from outside the service.
    config.sectionEvaluator = memo;
    AiService service(config);
    const QString first = service.buildSystemPrompt({QStringLiteral("Read")}).text();
    const int entries = memo->size();
    EXPECT_GT(entries, 0);
    EXPECT_EQ(service.buildSystemPrompt({QStringLiteral("Read")}).text(), first);
    // AskUserQuestion is not among the visible tools, so the guidance must not mention it.
    EXPECT_FALSE(first.contains(QStringLiteral("AskUserQuestion tool to ask")));
    // One more visible tool recomputes every section: the guidance now names it.
    const QString second = service.buildSystemPrompt({QStringLiteral("Read"), QStringLiteral("AskUserQuestion")}).text();
    EXPECT_TRUE(second.contains(QStringLiteral("use the AskUserQuestion tool to ask.")));
    // A flag that is not part of the key takes effect only after an invalidation.
    setFeatureFlagOverrides(Json{{"verification_agent", true}});
    const QSet<QString> withAgent{QStringLiteral("Read"), QStringLiteral("Agent")};
    // Adding Agent changes the tool set and with it the key, so this call computes anew and picks
    // up the flag just set.
    const QString agentPrompt = service.buildSystemPrompt(withAgent).text();
    EXPECT_TRUE(agentPrompt.contains(QStringLiteral("you cannot self-assign PARTIAL")));
    setFeatureFlagOverrides(Json{{"verification_agent", false}});
    // Same tools and therefore the same key: the stored text comes back although the flag is now
    // off.
    EXPECT_EQ(service.buildSystemPrompt(withAgent).text(), agentPrompt);
    memo->invalidate();
    EXPECT_FALSE(service.buildSystemPrompt(withAgent).text().contains(QStringLiteral("self-assign PARTIAL")));
}

TEST_F(SystemPromptTest, MemoKeyNamesEveryInputOfTheSections) {
    PromptContext context = richContext({QStringLiteral("Skill"), QStringLiteral("Agent")});
    // The tools are given as Skill, Agent but appear as "Agent,Skill". A QSet has no fixed
    // iteration order, so without sorting, equal sets could give different keys and needless
    // recomputation.
    EXPECT_EQ(systemPromptMemoKey(QStringLiteral("dev"), context, false),
              QStringLiteral("dev|windows|false|true|中文|Agent,Skill|fork:false"));
    // Unset optionals are written as "null", and an empty tool set leaves its field empty, hence
    // the two bars in a row. The last argument appears as the fork field.
    EXPECT_EQ(systemPromptMemoKey(QStringLiteral("general"), PromptContext{}, true),
              QStringLiteral("general|null|false|false|null||fork:true"));
}

}  // namespace

}  // namespace TL_UNITY_ID
