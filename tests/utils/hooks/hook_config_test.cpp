/*
 * Checks the JSON side of hooks: event names on the wire, the object a hook receives as input, how
 * configurations are read and written back, and the key that decides whether two hooks count as
 * the same. The cases feed literal JSON to the parsers and often compare whole dumps, so the order
 * of keys matters as well as their values. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_errors.h"
#include "utils/hooks/hook_input.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
}  // namespace

// A wire name can differ from its enumerator: "Elicitation" maps to preElicitation, while
// "PreElicitation" gives nullopt. Letter case is not forgiven either, so "preToolUse" is unknown.
TEST(HookEvents, WireNamesAreExactAndCaseSensitive) {
    const struct {
        QString name;
        std::optional<HookEvent> event;
    } cases[] = {
        {"PreToolUse", HookEvent::preToolUse},
        {"preToolUse", std::nullopt},
        {"PRETOOLUSE", std::nullopt},
        {"Elicitation", HookEvent::preElicitation},
        {"PreElicitation", std::nullopt},
        {"FileChanged", HookEvent::fileChanged},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(hookEventFromWireName(c.name), c.event);
    }
    // The round trip over the whole list would fail for an event whose wire name the parser lacks,
    // and for two events that share one name.
    for (auto event : allHookEvents()) EXPECT_EQ(hookEventFromWireName(hookEventWireName(event)), event);
    // This string is built from the enumerator's name, not from the wire name "Elicitation".
    EXPECT_EQ(hookEventToString(HookEvent::preElicitation), "HookEvent.preElicitation");
}

// An unset value is either left out or written as null, depending on the key and the event, so
// both presence and value are checked.
TEST(HookInputJson, KeysFollowThePresenceRules) {
    PreToolUseInput pre;
    pre.sessionId = "s1";
    pre.toolName = "Bash";
    pre.toolInput = tl::test::jsonText(R"({"command":"ls"})");
    // The tool use id was not set and still appears, as null, whereas no cwd key is written at
    // all.
    EXPECT_EQ(inputToJson(pre).dump(),
              R"({"hook_event_name":"PreToolUse","session_id":"s1","tool_name":"Bash","tool_input":{"command":"ls"},"tool_use_id":null})");

    NotificationInput note;
    note.sessionId = "s";
    note.cwd = "/p";
    note.message = "m";
    note.notificationType = "permission_prompt";
    EXPECT_EQ(inputToJson(note).dump(),
              R"({"hook_event_name":"Notification","session_id":"s","cwd":"/p","message":"m","notification_type":"permission_prompt"})");

    SubagentStopInput subStop;
    // The same unset field is treated differently by two related events: a subagent stop leaves
    // the key out, a plain stop keeps it.
    EXPECT_FALSE(inputToJson(subStop).contains("last_assistant_message"));
    StopInput stop;
    EXPECT_TRUE(inputToJson(stop).contains("last_assistant_message"));

    PostSamplingInput sampling;
    sampling.historyLength = 4;
    const Json s = inputToJson(sampling);
    // The length must stay an integer in JSON; 4.0 would fail this check.
    EXPECT_TRUE(s.at("history_length").is_number_integer());
    EXPECT_TRUE(s.at("assistant_text").is_null());
    EXPECT_FALSE(s.contains("transcript_path"));

    // Default-constructed inputs already carry a usable trigger and source.
    EXPECT_EQ(inputToJson(SetupInput()).at("trigger"), "init");
    EXPECT_EQ(inputToJson(ConfigChangeInput()).at("source"), "user_settings");
    FileChangedInput file;
    file.filePath = "/a/b";
    file.changeEvent = "add";
    // The changeEvent member is written under the shorter key "event".
    EXPECT_EQ(inputToJson(file).at("event"), "add");
}

// Fractions are cut, not rounded, so 2.9 gives 2. The text "5" and the value true are not numbers
// and leave the timeout unset without an error, while 0 is kept as a real value.
TEST(HookConfigReading, KindsFieldsAndTimeouts) {
    const struct {
        const char *json;
        std::optional<qint64> timeoutSeconds;
    } timeouts[] = {
        {R"({"type":"command","command":"x","timeout":2.9})", 2},
        {R"({"type":"command","command":"x","timeout":"5"})", std::nullopt},
        {R"({"type":"command","command":"x","timeout":0})", 0},
        {R"({"type":"command","command":"x","timeout":true})", std::nullopt},
    };
    for (const auto &c : timeouts) {
        SCOPED_TRACE(c.json);
        const auto config = HookConfig::fromJson(tl::test::jsonText(c.json));
        // Wrapping the count in an optional keeps a timeout of 0 apart from no timeout.
        EXPECT_EQ(config->timeout ? std::optional<qint64>(config->timeout->count()) : std::nullopt, c.timeoutSeconds);
    }

    // Prompt hooks never run detached, and a false flag is not written back.
    const auto prompt = HookConfig::fromJson(tl::test::jsonText(R"({"type":"prompt","prompt":"p","async":true})"));
    EXPECT_FALSE(prompt->async);
    EXPECT_FALSE(prompt->toJson().contains("async"));
    // The delimiter j is needed because the condition itself contains a parenthesis followed by a
    // quote, which would end a plain raw string early.
    const auto command = HookConfig::fromJson(tl::test::jsonText(R"j({"type":"command","command":"c","once":false,"if":"Bash(git *)"})j"));
    EXPECT_EQ(command->toJson().dump(), R"j({"type":"command","command":"c","if":"Bash(git *)"})j");

    const auto http = HookConfig::fromJson(tl::test::jsonText(R"({"type":"http","url":"http://h/x","headers":{"A":1,"B":"v"}})"));
    // The cast is unchecked and relies on type "http" producing an HttpHookConfig.
    const auto &h = static_cast<const HttpHookConfig &>(*http);
    ASSERT_TRUE(h.headers);
    // The number 1 becomes the text "1" on reading, so it is written back as a string. Headers are
    // a sequence of pairs, which keeps A before B.
    EXPECT_EQ(h.headers->at(0), std::make_pair(QString("A"), QString("1")));
    EXPECT_EQ(http->toJson().dump(), R"({"type":"http","url":"http://h/x","headers":{"A":"1","B":"v"}})");
}

// Two kinds of error are told apart: an unknown or absent type is a HookFormatError with a
// message, while a missing or wrongly typed field is a HookTypeError.
TEST(HookConfigReading, ErrorsAreStrictPerHook) {
    const struct {
        const char *json;
        QString message;  // empty: a type error
    } cases[] = {
        {R"({"type":"Command","command":"x"})", "Unknown hook type: Command"},
        {R"({"command":"x"})", "Unknown hook type: null"},
        {R"({"type":"command"})", ""},
        {R"({"type":"command","command":"x","statusMessage":5})", ""},
        {R"({"type":"http","url":"u","allowedEnvVars":"A"})", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        if (c.message.isEmpty()) {
            EXPECT_THROW(HookConfig::fromJson(tl::test::jsonText(c.json)), HookTypeError);
        } else {
            // EXPECT_THROW would not give access to the message, so the exception is caught by
            // hand, and ADD_FAILURE covers the path where nothing is thrown.
            try {
                HookConfig::fromJson(tl::test::jsonText(c.json));
                ADD_FAILURE() << "no error";
            } catch (const HookFormatError &e) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
    }
}

TEST(HookConfigReading, GroupsGiveEachHookItsEffectiveMatcherAndRoundTrip) {
    const auto group = HookMatcherGroup::fromJson(tl::test::jsonText(
        R"({"matcher":"Bash","hooks":[{"type":"command","command":"a"},{"type":"command","command":"b","matcher":"Write"}]})"));
    ASSERT_EQ(group.hooks.size(), 2u);
    // The first hook has no matcher and takes "Bash" from its group; the second keeps its own
    // "Write".
    EXPECT_EQ(group.hooks[0]->matcher, "Bash");
    EXPECT_EQ(group.hooks[1]->matcher, "Write");
    const auto back = HookMatcherGroup::fromJson(group.toJson());
    EXPECT_EQ(back.toJson(), group.toJson());

    // The older wrapped form and non-array values.
    const auto settings = hooksSettingsFromJson(tl::test::jsonText(
        R"({"enabled":true,"events":{"Stop":[{"hooks":[{"type":"command","command":"s"}]}, 3],"PreToolUse":{}}})"));
    // The events sit one level down, under "events". PreToolUse holds an object instead of an
    // array and is dropped, and the stray 3 beside the Stop group is skipped, which leaves one
    // event with one group.
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].first, "Stop");
    EXPECT_EQ(settings[0].second.size(), 1u);
    EXPECT_TRUE(hooksSettingsFromJson(tl::test::jsonText("[1]")).empty());
}

TEST(HookConfigReading, DedupKeyIgnoresPresentationButNotOrigin) {
    // The root is not part of the JSON, so it is set on a clone before the key is computed.
    auto key = [](const char *json, std::optional<QString> root = std::nullopt) {
        auto c = HookConfig::fromJson(Json::parse(json))->clone();
        c->pluginRoot = root;
        return hookDedupKey(*c);
    };
    EXPECT_EQ(key(R"({"type":"command","command":"x","timeout":1})"), key(R"({"type":"command","command":"x","timeout":9,"matcher":"A"})"));
    // A missing shell counts as bash, so naming bash explicitly does not make a different hook.
    EXPECT_EQ(key(R"({"type":"command","command":"x"})"), key(R"({"type":"command","command":"x","shell":"bash"})"));
    EXPECT_NE(key(R"({"type":"command","command":"x"})", "/p1"), key(R"({"type":"command","command":"x"})", "/p2"));
    EXPECT_NE(key(R"({"type":"command","command":"x","if":"Bash"})"), key(R"({"type":"command","command":"x"})"));
    // QString::arg replaces every %1 with a NUL character, the separator between the parts. With
    // no plugin root the key starts with the separator.
    EXPECT_EQ(key(R"({"type":"command","command":"x","if":"B"})"), QString("%1command%1bash%1x%1B").arg(QChar(0)));

    // Tagging copies every configuration and keeps its plugin root.
    auto cfg = HookConfig::fromJson(tl::test::jsonText(R"({"type":"command","command":"x"})"))->clone();
    cfg->pluginRoot = "/root";
    HooksSettings settings{{"Stop", {HookMatcherGroup{std::nullopt, {cfg}}}}};
    const auto tagged = tagHooksWithSource(settings);
    // The addresses are compared, so handing back the same object would fail even with equal
    // contents.
    EXPECT_NE(tagged[0].second[0].hooks[0].get(), cfg.get());
    EXPECT_EQ(tagged[0].second[0].hooks[0]->pluginRoot, "/root");
}

}  // namespace TL_UNITY_ID
