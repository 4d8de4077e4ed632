/*
 * Runs JSON values through parseEffortValue and passes the parsed result on to two mappings, one
 * to a reasoning level and one to a thinking budget. A value that does not parse becomes nullopt,
 * which both mappings hand through.
 */
#include "utils/effort.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

// Level names ignore case, but blanks are not trimmed. Whole numbers are taken as integer, real or
// text, and give a budget without a level. "low" parses yet maps to neither, and "max" shares the
// level "high" while its budget doubles from 16000 to 32000.
TEST(Effort, ParsingAndBothMappings) {
    struct Case {
        const char *name;
        Json value;
        std::optional<EffortValue> parsed;
        std::optional<QString> level;
        std::optional<qint64> budget;
    };
    const Case cases[] = {
        {"low", "low", EffortLevelValue{EffortLevel::low}, std::nullopt, std::nullopt},
        {"medium", "medium", EffortLevelValue{EffortLevel::medium}, "medium", 4096},
        {"upper-case high", "HIGH", EffortLevelValue{EffortLevel::high}, "high", 16000},
        {"mixed-case high", "HiGh", EffortLevelValue{EffortLevel::high}, "high", 16000},
        {"max", "max", EffortLevelValue{EffortLevel::max}, "high", 32000},
        {"leading blank", " high", std::nullopt, std::nullopt, std::nullopt},
        {"integer", 8000, EffortNumericValue{8000}, std::nullopt, 8000},
        {"whole real", 8000.0, EffortNumericValue{8000}, std::nullopt, 8000},
        {"fraction", 8000.5, std::nullopt, std::nullopt, std::nullopt},
        {"integer text", "12000", EffortNumericValue{12000}, std::nullopt, 12000},
        {"empty", "", std::nullopt, std::nullopt, std::nullopt},
        {"null", nullptr, std::nullopt, std::nullopt, std::nullopt},
        {"unknown word", "extreme", std::nullopt, std::nullopt, std::nullopt},
        {"boolean", true, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseEffortValue(c.value);
        EXPECT_EQ(parsed, c.parsed);
        EXPECT_EQ(effortReasoningLevel(parsed), c.level);
        EXPECT_EQ(effortThinkingBudget(parsed), c.budget);
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
