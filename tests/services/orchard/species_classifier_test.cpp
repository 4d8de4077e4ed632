// The species classifier against the scripted model server as the auxiliary model: the three
// outcomes and their messages, the exact (case-blind) lookup of the model's names, the request's
// prompts, temperature and token cap, and the call's usage on the conversation.
#include <gtest/gtest.h>

#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/species_classifier.h"
#include "services/state/session_cost_accumulator.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/scripted_custom_model.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Runs the real classifier and its HTTP request against a local server with prepared replies. The
// model, the dictionary and the cost counter are members, so a test can change them between calls
// or read them afterwards.
class SpeciesClassifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, so no test runs against a
        // server that is not up.
        ASSERT_TRUE(server.start());
        // Built after the start, as the model has to point at the address of the running server.
        model = tl::test::scriptedAuxiliaryModel(server.baseUrl());
        species = {SpeciesEntity::fromJson(OrchardLocalFixture::speciesRow("s-pf", "passionfruit", "百香果", true, {"鸡蛋果"}, "Passionfruit")),
                   SpeciesEntity::fromJson(OrchardLocalFixture::speciesRow("s-ap", "apple", "苹果", true, {}, "Apple"))};
    }
    // Both callbacks read the fixture when they are called, not when the classifier is made. A
    // test that edits the model or the species sees the effect in its next classification.
    SpeciesClassifier classifier() {
        // Copies: the task's return would move a member it names.
        return SpeciesClassifier([this]() -> QCoro::Task<std::optional<AiModel>> { co_return std::optional<AiModel>(model); },
                                 [this]() -> QCoro::Task<QList<SpeciesEntity>> { co_return QList<SpeciesEntity>(species); });
    }
    // Queues a single reply, the JSON as plain message text, so each classification that gets as
    // far as the server needs one call of this first. The token counts are fixed to make the
    // charged usage predictable.
    void answer(const Json &json) {
        ScriptedTurn turn;
        turn.textChunks = {fromStd(json.dump())};
        turn.inputTokens = 300;
        turn.outputTokens = 40;
        server.enqueue(turn);
    }
    // The temporary classifier lives until the end of the whole expression, and runTask finishes
    // within it, so the coroutine never outlasts the object it runs on.
    SpeciesClassification classify(const QString &phrase) { return runTask(classifier().classify(phrase, &cost)); }

    ScriptedModelServer server;
    AiModel model;
    QList<SpeciesEntity> species;
    SessionCostAccumulator cost;
};

TEST_F(SpeciesClassifierTest, AConfidentAnswerMatchesTheDictionaryAndTheCallIsCharged) {
    // The cultivar and the confidence carry stray blanks and a capital letter, and the phrase is
    // padded too: all of them have to be cleaned up before use.
    answer({{"species_zh", "百香果"}, {"species_latin", "Passiflora edulis"}, {"species_en", "Passionfruit"},
            {"cultivar_part", "  钦蜜九号 "}, {"confidence", "High "}});
    const SpeciesClassification r = classify("  钦蜜九号百香果 ");
    EXPECT_EQ(r.kind, SpeciesClassificationKind::matched);
    EXPECT_EQ(r.species->id, "s-pf");
    EXPECT_EQ(r.cultivarPart, "钦蜜九号");
    // The guess is the name as the model gave it, kept even when a species was matched.
    EXPECT_EQ(r.classifierSpeciesGuess, "百香果");
    EXPECT_EQ(r.reason, std::nullopt);

    ASSERT_EQ(server.requests().size(), 1);
    const Json body = server.requests()[0].json;
    EXPECT_DOUBLE_EQ(body.value("temperature", 0.0), 0.1);
    // The cap may be sent under either of two names, depending on the form of the request, so
    // whichever is present is read. If both are missing the null does not equal 1024 and the check
    // fails.
    EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", Json())), 1024);
    QHash<QString, QString> byRole;  // the text of the request's system and user messages
    for (const Json &m : body.value("messages", Json::array())) {
        // Message content can be one string or a list of parts with texts. Both are joined into
        // one text per role, so the checks below do not depend on the form.
        const Json content = m.value("content", Json());
        QString text;
        if (content.is_string()) text = fromStd(content.get<std::string>());
        else if (content.is_array())
            for (const Json &part : content) text += fromStd(part.value("text", std::string()));
        byRole[fromStd(m.value("role", std::string()))] += text;
    }
    const QString system = SpeciesClassifier::buildSystemPrompt(species);
    // Just the beginning is compared, which leaves room for text after the classifier's own system
    // prompt. The user message must match in full, with the phrase already trimmed.
    EXPECT_TRUE(byRole.value("system").startsWith(system));
    EXPECT_EQ(byRole.value("user"), SpeciesClassifier::buildUserPrompt("钦蜜九号百香果"));
    // The prompt offers the model one line per species, in the order of the list: canonical name,
    // Chinese name, English name.
    EXPECT_TRUE(system.contains("  - passionfruit → 百香果 / Passionfruit\n  - apple → 苹果 / Apple\n"));
    EXPECT_TRUE(system.startsWith("You are a botanical-name classifier for a fruit-tree management app.\n"));
    EXPECT_TRUE(SpeciesClassifier::buildUserPrompt("x").startsWith("User said: \"x\"\n\nReturn a JSON object"));
    EXPECT_TRUE(SpeciesClassifier::buildUserPrompt("x").endsWith("\"confidence\": \"high | medium | low | unknown\"\n}"));
    EXPECT_EQ(cost.totalInputTokens, 300);
    EXPECT_EQ(cost.totalOutputTokens, 40);
}

TEST_F(SpeciesClassifierTest, TheOutcomesFollowTheConfidenceAndTheModelsNames) {
    // The guess is expected in every case, the species id just for a match. An empty cultivar_part
    // must come out as no value, not as an empty text.
    struct Case {
        const char *what;
        Json answer;
        SpeciesClassificationKind kind;
        std::optional<QString> speciesId;
        std::optional<QString> guess;
        std::optional<QString> cultivarPart;
    };
    // Confidence is judged before the names: "苹果" is an exact entry, but with "low", with an
    // unknown word or with no confidence at all the outcome stays uncertain and carries no
    // species. High and medium go on to the lookup, where "苹果树" fails because it merely contains a
    // known name.
    const std::vector<Case> cases{
        {"low confidence with a perfect name", {{"species_zh", "苹果"}, {"confidence", "low"}},
         SpeciesClassificationKind::uncertain, std::nullopt, "苹果", std::nullopt},
        {"an unknown confidence word", {{"species_zh", "苹果"}, {"confidence", "certain"}},
         SpeciesClassificationKind::uncertain, std::nullopt, "苹果", std::nullopt},
        {"no confidence", {{"species_zh", "苹果"}}, SpeciesClassificationKind::uncertain, std::nullopt, "苹果", std::nullopt},
        {"an alias, any case", {{"species_zh", "鸡蛋果"}, {"confidence", "medium"}, {"cultivar_part", ""}},
         SpeciesClassificationKind::matched, "s-pf", "鸡蛋果", std::nullopt},
        {"English tried before Latin; the Latin name is the guess",
         {{"species_latin", "Malus domestica"}, {"species_en", "APPLE"}, {"confidence", "high"}},
         SpeciesClassificationKind::matched, "s-ap", "Malus domestica", std::nullopt},
        {"no substring matching", {{"species_zh", "苹果树"}, {"confidence", "high"}},
         SpeciesClassificationKind::notInDictionary, std::nullopt, "苹果树", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.answer);
        // The phrase is the same for all cases and matches nothing, so the outcome can come just
        // from the model's answer.
        const SpeciesClassification r = classify("whatever");
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.species ? std::optional<QString>(r.species->id) : std::nullopt, c.speciesId);
        EXPECT_EQ(r.classifierSpeciesGuess, c.guess);
        EXPECT_EQ(r.cultivarPart, c.cultivarPart);
    }

    // The reason quotes the model's name, "榴莲", and not the longer phrase of the user.
    answer({{"species_zh", "榴莲"}, {"confidence", "high"}});
    EXPECT_EQ(classify("猫山王榴莲").reason,
              "species \"榴莲\" not found in dictionary (canonical_name / display_name_zh / display_name_en / aliases)");
    answer({{"confidence", "high"}});  // no names at all: the phrase is the guess
    const SpeciesClassification none = classify("  怪果 ");
    EXPECT_EQ(none.kind, SpeciesClassificationKind::notInDictionary);
    EXPECT_EQ(none.classifierSpeciesGuess, "怪果");
}

TEST_F(SpeciesClassifierTest, FailuresReachTheCaller) {
    // No reply is queued for this call: a blank phrase has to be turned down before the model is
    // asked.
    EXPECT_THROW(classify("   "), ArgumentError);
    answer({{"species_zh", 42}, {"confidence", "high"}});
    EXPECT_THROW(classify("苹果"), ArgumentError);  // a name that is not a text

    // Takes effect in the next call because the classifier fetches the model each time. The
    // fixture's model stays unusable from here on, so the last check brings its own callbacks.
    model.children[QStringLiteral("chat")].apiKey.clear();
    try {
        classify("苹果");
        ADD_FAILURE() << "an unusable auxiliary model must fail";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), "请先在设置中配置辅助模型");
    }
    const int before = int(server.requests().size());
    // There is no model and no source of species either, so the StateError has to come from the
    // missing model before the dictionary is needed.
    SpeciesClassifier none([]() -> QCoro::Task<std::optional<AiModel>> { co_return std::nullopt; }, {});
    EXPECT_THROW(runTask(none.classify("苹果", &cost)), StateError);
    EXPECT_EQ(int(server.requests().size()), before);  // nothing was asked
}

}  // namespace

}  // namespace TL_UNITY_ID
