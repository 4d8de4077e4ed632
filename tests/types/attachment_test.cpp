/*
 * Runs JSON objects through Attachment::fromJson and compares the dump of toJson with a literal,
 * so reader and writer are pinned as a pair over one wire form. Three tables cover three outcomes:
 * objects that come back unchanged, objects that are completed or trimmed to a normal form, and
 * objects refused with MessageFormatError. Because the comparison is on dumped text, key order and
 * number form count as well as values.
 */
#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "types/attachment.h"
#include "types/json_read.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
}  // namespace

// The rows are already in normal form. The two output_token_usage rows show that budget is left
// out when unset, while zero counts, an empty content and an empty tasks list are still written.
TEST(Attachment, EveryKindRoundTrips) {
    const struct {
        const char *type;
        const char *object;
    } cases[] = {
        {"runtime_context", R"({"type":"runtime_context","content":"cwd: /w"})"},
        {"work_environment", R"({"type":"work_environment","content":""})"},
        {"nested_memory", R"({"type":"nested_memory","content":"rule"})"},
        {"diagnostics", R"({"type":"diagnostics","content":"a.cpp:1 error"})"},
        {"plan_mode", R"({"type":"plan_mode","reminder_type":"sparse","plan_file_path":"/p/plan.md","plan_exists":true})"},
        {"plan_mode_reentry", R"({"type":"plan_mode_reentry","plan_file_path":"/p/plan.md"})"},
        {"plan_mode_exit", R"({"type":"plan_mode_exit","plan_file_path":"/p/plan.md","plan_exists":false})"},
        {"mcp_instructions_delta", R"({"type":"mcp_instructions_delta","added_names":["a"],"added_blocks":["## a\nuse it"],"removed_names":[]})"},
        {"output_token_usage", R"({"type":"output_token_usage","turn":12,"session":3400,"budget":50000})"},
        {"output_token_usage", R"({"type":"output_token_usage","turn":0,"session":0})"},
        {"task_reminder", R"({"type":"task_reminder","tasks":[{"id":"1","status":"in_progress","subject":"Write tests"},{"id":"2","status":"pending","subject":""}]})"},
        {"task_reminder", R"({"type":"task_reminder","tasks":[]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.object);
        const Attachment a = Attachment::fromJson(tl::test::jsonText(c.object));
        EXPECT_EQ(a.type(), QString::fromLatin1(c.type));
        EXPECT_EQ(a.toJson().dump(), std::string(c.object));
        // The second read is compared as a value, which also exercises Attachment's equality and
        // not just its text.
        EXPECT_EQ(Attachment::fromJson(a.toJson()), a);
    }
}

// A missing or null field takes its default here instead of failing. Counts drop their fraction
// toward zero, so 12.7 becomes 12 and -3.9 becomes -3. Of the stray tasks 5, {}, "x" and an object
// with id 7, the two non-objects vanish and {} stays as a pending task with empty id. A
// reminder_type other than the exact text "sparse" reads as "full", so "SPARSE" does too.
TEST(Attachment, ReaderDefaults) {
    const struct {
        const char *name;
        const char *in;
        const char *out;
    } cases[] = {
        {"no type is a text item", R"({"content":"x"})", R"({"type":"text","content":"x"})"},
        {"unknown kind keeps type and content only", R"({"type":"future","content":"c","extra":[1],"n":2})",
         R"({"type":"future","content":"c"})"},
        {"unknown kind without content", R"({"type":"future"})", R"({"type":"future","content":""})"},
        {"reminder type full", R"({"type":"plan_mode","reminder_type":"full"})",
         R"({"type":"plan_mode","reminder_type":"full","plan_file_path":"","plan_exists":false})"},
        {"reminder type other text", R"({"type":"plan_mode","reminder_type":"SPARSE","plan_file_path":"/p"})",
         R"({"type":"plan_mode","reminder_type":"full","plan_file_path":"/p","plan_exists":false})"},
        {"reminder type missing", R"({"type":"plan_mode","plan_exists":true})",
         R"({"type":"plan_mode","reminder_type":"full","plan_file_path":"","plan_exists":true})"},
        {"stray task entries", R"({"type":"task_reminder","tasks":[5,{}, "x", {"id":"7","status":null}]})",
         R"({"type":"task_reminder","tasks":[{"id":"","status":"pending","subject":""},{"id":"7","status":"pending","subject":""}]})"},
        {"no tasks", R"({"type":"task_reminder"})", R"({"type":"task_reminder","tasks":[]})"},
        {"token counts truncated", R"({"type":"output_token_usage","turn":12.7,"session":-3.9,"budget":null})",
         R"({"type":"output_token_usage","turn":12,"session":-3})"},
        {"token counts missing", R"({"type":"output_token_usage","budget":99.5})",
         R"({"type":"output_token_usage","turn":0,"session":0,"budget":99})"},
        {"delta lists missing", R"({"type":"mcp_instructions_delta","removed_names":null})",
         R"({"type":"mcp_instructions_delta","added_names":[],"added_blocks":[],"removed_names":[]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Attachment::fromJson(tl::test::jsonText(c.in)).toJson().dump(), std::string(c.out));
    }
}

// Leniency ends at a present value of the wrong JSON type. A stray 5 inside tasks is skipped, yet
// tasks given as an object, or a task whose id is the number 1, fails the whole attachment, and so
// does a number inside added_names.
TEST(Attachment, WrongKindsOfValuesFail) {
    const char *cases[] = {
        R"({"type":"mcp_instructions_delta","added_names":["a",1]})",
        R"({"type":"mcp_instructions_delta","added_blocks":"a"})",
        R"({"type":"output_token_usage","turn":"12"})",
        R"({"type":"plan_mode","plan_exists":"yes"})",
        R"({"type":"diagnostics","content":7})",
        R"({"type":"task_reminder","tasks":{}})",
        R"({"type":"task_reminder","tasks":[{"id":1}]})",
        R"({"type":3,"content":"x"})",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        EXPECT_THROW(Attachment::fromJson(tl::test::jsonText(c)), MessageFormatError);
    }
}

}  // namespace TL_UNITY_ID
