/*
 * Checks how a composite model finds its sub-models by role, when it counts as usable, and how its
 * records and enums are read from and written to stored text and JSON. The mode decides the roles:
 * a single model serves chat and vision from "chat", a multi model needs "chat_tools" and
 * "vision". Reading is lenient about absent optional values and unknown protocol names but throws
 * ArgumentError for a value of the wrong kind. Most tests run over tables of cases and trace the
 * current one, so a failure names its input.
 */
#include "models/ai_model.h"

#include <gtest/gtest.h>

#include "utils/errors.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

// Fills every field that usability depends on. A test then clears or leaves out one of them to see
// the result change.
AiSubModel usableSub(const QString &model) {
    AiSubModel s;
    s.protocol = AiModelProtocol::varavavav;
    s.baseUrl = QStringLiteral("https://models.example");
    s.model = model;
    s.apiKey = QStringLiteral("k");
    return s;
}

TEST(AiModelRoles, ChatAndVisionLookUpTheirRoleAndNameAMissingOne) {
    struct Case {
        const char *name;
        CompositeMode mode;
        QStringList roles;
        std::optional<QString> chatModel;  // none: chat throws
        QString chatError;
        std::optional<QString> visionModel;
        QString visionError;
    };
    // The rows show that no role stands in for another: a single model holding only "chat_tools"
    // has no chat, and a multi model holding only "chat" has none either. The error names the role
    // looked for, which for vision in single mode is "chat".
    const Case cases[] = {
        {"single with chat", CompositeMode::single, {"chat"}, "chat", {}, "chat", {}},
        {"single with only chat_tools", CompositeMode::single, {"chat_tools"}, std::nullopt,
         "Composite model m1 is missing required chat sub (chat).", std::nullopt,
         "Composite model m1 is missing required vision sub (chat)."},
        {"multi without vision", CompositeMode::multi, {"chat_tools"}, "chat_tools", {}, std::nullopt,
         "Composite model m1 is missing required vision sub (vision)."},
        {"multi complete", CompositeMode::multi, {"chat_tools", "vision"}, "chat_tools", {}, "vision", {}},
        {"multi with only chat", CompositeMode::multi, {"chat"}, std::nullopt,
         "Composite model m1 is missing required chat sub (chat_tools).", std::nullopt,
         "Composite model m1 is missing required vision sub (vision)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AiModel m;
        m.id = QStringLiteral("m1");
        m.mode = c.mode;
        // Each sub-model carries its role as its model name, so the value returned by chat() or
        // vision() shows which role was picked.
        for (const auto &role : c.roles) m.children[role] = usableSub(role);
        if (c.chatModel) {
            EXPECT_EQ(m.chat().model, *c.chatModel);
        } else {
            // Caught by hand because the message is checked too. ADD_FAILURE covers the case in
            // which nothing is thrown and the catch block would never run.
            try {
                m.chat();
                ADD_FAILURE() << "chat did not throw";
            } catch (const StateError &e) {
                EXPECT_EQ(e.message(), c.chatError);
            }
        }
        if (c.visionModel) {
            EXPECT_EQ(m.vision().model, *c.visionModel);
        } else {
            try {
                m.vision();
                ADD_FAILURE() << "vision did not throw";
            } catch (const StateError &e) {
                EXPECT_EQ(e.message(), c.visionError);
            }
        }
    }
}

TEST(AiModelRecords, DefaultsIdsAndUsability) {
    AiModel m;
    EXPECT_EQ(m.contextWindow, 128000);
    EXPECT_EQ(m.maxOutputTokens, 8192);
    EXPECT_EQ(AiModel::builtinId("abc"), "builtin:abc");
    EXPECT_EQ(AiModel::customId("7"), "custom:7");

    m.mode = CompositeMode::multi;
    m.children["chat_tools"] = usableSub("a");
    m.children["vision"] = usableSub("b");
    EXPECT_TRUE(m.isUsable());
    // One sub-model without a key is enough to make the whole multi model unusable, although
    // "chat_tools" is still complete.
    m.children["vision"].apiKey.clear();
    EXPECT_FALSE(m.children["vision"].isUsable());
    EXPECT_FALSE(m.isUsable());
}

TEST(AiModelEnums, DbValues) {
    // Reading accepts both "openai" and "openai_compat" for the same protocol, while writing gives
    // only "openai_compat", so the short form turns into the long one once a record is saved.
    EXPECT_EQ(aiModelProtocolFromDbValue("openai"), AiModelProtocol::openaiCompat);
    EXPECT_EQ(aiModelProtocolFromDbValue("varavavav"), AiModelProtocol::varavavav);
    EXPECT_EQ(aiModelProtocolFromDbValue("openai_compat"), AiModelProtocol::openaiCompat);
    EXPECT_EQ(dbValue(AiModelProtocol::varavavav), "varavavav");
    EXPECT_EQ(dbValue(AiModelProtocol::openaiCompat), "openai_compat");
    EXPECT_EQ(compositeModeFromDbValue("multi"), CompositeMode::multi);
    EXPECT_EQ(dbValue(CompositeMode::single), "single");
    try {
        // An unknown mode throws, unlike an unknown protocol, which is read as openaiCompat.
        compositeModeFromDbValue("dual");
        ADD_FAILURE() << "no throw";
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), "Unknown CompositeMode dbValue: dual");
    }
}

TEST(AiSubModelJson, ReadsPricesAndKeyLeniently) {
    // Without a key the record still loads, with an empty key and zero prices, but it is not
    // usable.
    auto s = AiSubModel::fromJson(Json::parse(R"({"protocol":"varavavav","base_url":"u","model":"m"})"));
    EXPECT_EQ(s.protocol, AiModelProtocol::varavavav);
    EXPECT_EQ(s.apiKey, "");
    EXPECT_EQ(s.inputPricePerMtok, 0.0);
    EXPECT_EQ(s.outputPricePerMtok, 0.0);
    EXPECT_EQ(s.cacheReadPricePerMtok, 0.0);
    EXPECT_EQ(s.cacheWritePricePerMtok, 0.0);
    EXPECT_FALSE(s.isUsable());

    // The unknown protocol "x" falls back to openaiCompat, and the integer price 3 is taken as
    // 3.0.
    s = AiSubModel::fromJson(Json::parse(
        R"({"protocol":"x","base_url":"u","model":"m","api_key":"k","input_price_per_mtok":3,"cache_write_price_per_mtok":3.75})"));
    EXPECT_EQ(s.protocol, AiModelProtocol::openaiCompat);
    EXPECT_DOUBLE_EQ(s.inputPricePerMtok, 3.0);
    EXPECT_DOUBLE_EQ(s.cacheWritePricePerMtok, 3.75);
    EXPECT_TRUE(s.isUsable());

    // Written back: eight keys in order, prices as reals, and read again unchanged.
    const Json j = s.toJson();
    // The whole text is compared, so a change in key order or a price written as 3 instead of 3.0
    // fails here.
    EXPECT_EQ(j.dump(),
              R"({"protocol":"openai_compat","base_url":"u","model":"m","api_key":"k","input_price_per_mtok":3.0,)"
              R"("output_price_per_mtok":0.0,"cache_read_price_per_mtok":0.0,"cache_write_price_per_mtok":3.75})");
    EXPECT_EQ(AiSubModel::fromJson(j), s);
}

TEST(AiSubModelJson, RejectsWrongKinds) {
    // All of these are valid JSON, so the error comes from fromJson and not from the parser. An
    // absent protocol is refused although an unknown one is accepted, and an absent key is fine
    // while a key given as a number is not.
    const char *bad[] = {
        R"({"base_url":"u","model":"m"})",
        R"({"protocol":1,"base_url":"u","model":"m"})",
        R"({"protocol":"varavavav","base_url":"u"})",
        R"({"protocol":"varavavav","base_url":"u","model":"m","api_key":5})",
        R"({"protocol":"varavavav","base_url":"u","model":"m","input_price_per_mtok":"3"})",
        R"([])",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(AiSubModel::fromJson(Json::parse(text)), ArgumentError);
    }
}

TEST(ModelTuningParamsJson, ReadsEveryKeyAndRejectsWrongKinds) {
    // Whole-number settings given as reals are cut off, not rounded: 4096.7 becomes 4096 and 42.9
    // becomes 42, where rounding would give 4097 and 43.
    auto p = ModelTuningParams::fromJson(Json::parse(
        R"({"temperature":1,"top_p":0.9,"default_max_tokens":4096.7,"supports_streaming":false,
            "frequency_penalty":0.5,"presence_penalty":-0.5,"seed":42.9,"stop":["a","b"]})"));
    EXPECT_DOUBLE_EQ(*p.temperature, 1.0);
    EXPECT_DOUBLE_EQ(*p.topP, 0.9);
    EXPECT_EQ(*p.defaultMaxTokens, 4096);
    EXPECT_EQ(*p.supportsStreaming, false);
    EXPECT_DOUBLE_EQ(*p.frequencyPenalty, 0.5);
    EXPECT_DOUBLE_EQ(*p.presencePenalty, -0.5);
    EXPECT_EQ(*p.seed, 42);
    EXPECT_EQ(*p.stop, QStringList({"a", "b"}));
    // Absent keys stay unset, so an empty object equals a default-made record.
    EXPECT_EQ(ModelTuningParams::fromJson(Json::object()), ModelTuningParams{});

    // Nothing is converted between kinds: 1 is no boolean, "7" is no number, a lone string is no
    // list, and each entry of "stop" must itself be a string.
    for (const char *text : {R"({"temperature":"hot"})", R"({"supports_streaming":1})", R"({"stop":"x"})",
                             R"({"stop":[1]})", R"({"seed":"7"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ModelTuningParams::fromJson(Json::parse(text)), ArgumentError);
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
