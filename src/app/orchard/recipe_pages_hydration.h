#pragma once
// The recipe editor's reading of the parser's answer: the kind's snake_case JSON object turned
// into the kind's record around a given meta, and into the standard recipe text. Missing keys
// take defaults; a value of the wrong JSON type fails the whole conversion (ArgumentError), so
// that a model's malformed answer is reported instead of being stored half-read.
#include <QString>
#include <QStringList>

#include <variant>

#include "services/orchard/recipe_model.h"
#include "utils/json.h"

namespace tl::orchard {

/// One recipe of any of the four kinds.
using AnyRecipe = std::variant<SoilRecipe, FeedingRecipe, PruningRecipe, RepotRecipe>;
const RecipeMeta &recipeMetaOf(const AnyRecipe &recipe);
RecipeKind recipeKindOf(const AnyRecipe &recipe);

SoilRecipe soilFromJson(const RecipeMeta &meta, const Json &json);
FeedingRecipe feedingFromJson(const RecipeMeta &meta, const Json &json);
PruningRecipe pruningFromJson(const RecipeMeta &meta, const Json &json);
RepotRecipe repotFromJson(const RecipeMeta &meta, const Json &json);
/// The kind's record of the JSON around `meta`.
AnyRecipe recipeFromJson(RecipeKind kind, const RecipeMeta &meta, const Json &json);
/// The standard text of the kind's record made of the JSON.
QString renderFromJson(RecipeKind kind, const Json &json);
/// The recipe's standard text (its kind's formatter).
QString formatRecipe(const AnyRecipe &recipe);
/// The text of each element of a list (numbers as decimals, null as "null"); anything else: none.
QStringList strList(const Json &value);

}  // namespace tl::orchard
