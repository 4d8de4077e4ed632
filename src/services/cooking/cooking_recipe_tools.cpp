/*
 * Gives a language model four tools over a recipe repository: add a recipe, search, read one by
 * id, delete one by id. buildCookingDomainTools makes them around one shared repository and copies
 * of one user-id getter. Each executeData calls the getter first, so when it throws the call ends
 * before the repository is touched. It then checks its own input and answers with a JSON object,
 * either a result or an "error" code. Search and read both fetch the whole list from the
 * repository and pick from it here, while the card builders turn those answers into short
 * summaries.
 */
#include "services/cooking/cooking_recipe_tools.h"

#include <stdexcept>

#include "services/capability_tools/capability_tool_kit.h"
#include "services/cooking/cooking_recipe.h"
#include "utils/json_fields.h"

namespace tl {
namespace {

using namespace capability;

// Lenient reader for the use messages: a non-object input, an absent key and a non-string value
// all give an empty string instead of throwing. The executeData methods read with the stricter
// helpers, so a wrong type is reported there and not while a message is being built.
QString textOrEmpty(const Json &input, const char *key) {
    const auto it = input.is_object() ? input.find(key) : input.end();
    return it != input.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

/// Absent or null: none; an array: it; anything else fails the call.
const Json *optionalArray(const Json &input, const char *key) {
    const auto it = input.find(key);
    if (it == input.end() || it->is_null()) return nullptr;
    if (!it->is_array())
        throw std::runtime_error(std::string("TypeError: \"") + key + "\" must be an array, not " + it->type_name());
    // The pointer refers into `input`, so it is valid only while the caller's Json lives and is
    // not changed.
    return &*it;
}

/// Any number truncated to an integer; absent gives 0.
qint64 minutes(const Json &input, const char *key) {
    // Null counts as absent here too. A string such as "15" is not converted; it throws.
    const auto it = input.find(key);
    if (it == input.end() || it->is_null()) return 0;
    if (!it->is_number())
        throw std::runtime_error(std::string("TypeError: \"") + key + "\" must be a number, not " + it->type_name());
    // The cast drops the fraction toward zero: 12.9 gives 12, and 0.5 gives 0.
    return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
}

// Common base that holds what the four tools share and turns the schema check off for all of them.
// Each subclass adds its name, its schema and its executeData.
class CookingTool : public CapabilityTool {
public:
    CookingTool(QString name, QString family, QString description, Json schema, std::shared_ptr<CookingRecipeRepository> recipes,
                CookingUserFn user)
        : CapabilityTool(std::move(name), std::move(family), std::move(description), std::move(schema)),
          _recipes(std::move(recipes)), _user(std::move(user)) {}

    // The schema tells the model what to send; the tools read what they rely on themselves, so
    // that a missing list is answered with its error code and a capitalised difficulty or a
    // fractional number of minutes is taken as it is meant.
    bool skipsSchemaCheck() const override { return true; }

protected:
    // Shared ownership: the repository lives at least as long as any tool built on it.
    std::shared_ptr<CookingRecipeRepository> _recipes;
    // Called on each execution and not stored as a fixed id, so a tool that outlives a change of
    // user asks again.
    CookingUserFn _user;
};

// Validates the input step by step, builds a complete CookingRecipe with its own id and times, and
// hands it to the repository in one call. Every check comes before that call, so a rejected input
// leaves the library as it was.
class AddCookingRecipeTool : public CookingTool {
public:
    AddCookingRecipeTool(std::shared_ptr<CookingRecipeRepository> recipes, CookingUserFn user)
        : CookingTool(QStringLiteral("cooking_add_recipe"), QStringLiteral("Cooking"),
                      QStringLiteral("Save a new cooking recipe to the user's personal recipe library. Call this when the user "
                                     "explicitly asks to save a recipe, or when they describe their favorite recipe and want it "
                                     "logged. Always supply structured name, ingredients, and steps. Keep quantities in "
                                     "ingredients explicit."),
                      schema(), std::move(recipes), std::move(user)) {}

    // Static because the constructor calls it while preparing the arguments of the base class,
    // when no object exists yet.
    static Json schema() {
        Json ingredient{{"type", "object"},
                        {"properties",
                         Json{{"name", property("string", R"(Ingredient name. E.g. "五花肉", "鸡蛋".)")},
                              {"amount", property("string", R"(Amount/quantity. E.g. "500g", "3个".)")}}},
                        {"required", Json::array({"name", "amount"})}};
        Json ingredients = property("array", "List of ingredients with names and amounts. Required.");
        ingredients["items"] = ingredient;
        Json steps = property("array", "Sequential culinary steps. Required.");
        steps["items"] = Json{{"type", "string"}};
        Json difficulty = property("string", R"(Culinary difficulty level. E.g. "easy" (简单), "medium" (中等), "hard" (困难). Default is "easy".)");
        // The allowed values guide the model only. Since the schema check is skipped, a value
        // outside this list still reaches executeData.
        difficulty["enum"] = Json::array({"easy", "medium", "hard"});
        Json appliances = property("array", R"(Kitchen appliances used. E.g. "烤箱", "微波炉". Default is empty list.)");
        appliances["items"] = Json{{"type", "string"}};
        return objectSchema(Json{{"name", property("string", R"(Name of the recipe. E.g. "红烧肉", "西红柿炒鸡蛋". Required.)")},
                                 {"description", property("string", "A short description or summary of the recipe. Optional.")},
                                 {"ingredients", ingredients},
                                 {"steps", steps},
                                 {"prepTimeMinutes", property("integer", "Estimated preparation time in minutes. Default is 0.")},
                                 {"cookTimeMinutes", property("integer", "Estimated cooking time in minutes. Default is 0.")},
                                 {"difficulty", difficulty},
                                 {"appliances", appliances}},
                            {"name", "ingredients", "steps"});
    }

protected:
    QString useMessage(const Json &input) const override { return textOrEmpty(input, "name"); }

    // `input` is taken by value so that the coroutine owns it: the array pointers below point into
    // it, and a reference could dangle after a suspension.
    QCoro::Task<Json> executeData(Json input) override {
        // Read before any validation, so without a user the call fails with the getter's exception
        // and not with a code such as "missing_name".
        const QString userId = _user();
        // Trimming comes before the emptiness test, so a name of blanks only counts as missing.
        const QString name = optionalText(input, "name").value_or(QString()).trimmed();
        if (name.isEmpty()) co_return Json{{"error", "missing_name"}};
        // No description stays nullopt, while one made of blanks becomes an empty string; the two
        // remain distinct in the stored recipe.
        std::optional<QString> description = optionalText(input, "description");
        if (description) description = description->trimmed();
        // An absent, null or empty list gives the same error code, while a value that is not an
        // array throws inside optionalArray.
        const Json *ingredients = optionalArray(input, "ingredients");
        if (!ingredients || ingredients->empty()) co_return Json{{"error", "missing_ingredients"}};
        const Json *steps = optionalArray(input, "steps");
        if (!steps || steps->empty()) co_return Json{{"error", "missing_steps"}};

        CookingRecipe recipe;
        // The id is made here, before storing, and does not depend on the repository to assign
        // one.
        recipe.id = json_fields::newUuid();
        recipe.userId = userId;
        recipe.name = name;
        recipe.description = description;
        // One element of the wrong type fails the whole call. Nothing has been stored at this
        // point, so no partial recipe is left behind.
        for (const Json &item : *ingredients) {
            if (!item.is_object()) throw std::runtime_error(std::string("TypeError: an ingredient must be an object, not ") + item.type_name());
            // A missing name or amount is kept as an empty string: {"name": " egg "} becomes the
            // name "egg" with an empty amount.
            recipe.ingredients << IngredientItem{optionalText(item, "name").value_or(QString()).trimmed(),
                                                 optionalText(item, "amount").value_or(QString()).trimmed()};
        }
        // Reads the list again from `input`; the `steps` pointer above served only for the
        // emptiness check.
        recipe.steps = trimmedTextList(input, "steps");
        recipe.prepTimeMinutes = minutes(input, "prepTimeMinutes");
        recipe.cookTimeMinutes = minutes(input, "cookTimeMinutes");
        // The default "easy" is applied before the conversion, so it passes through the same
        // parser as a value that was sent.
        recipe.difficulty = cookingDifficultyFromString(optionalText(input, "difficulty").value_or(QStringLiteral("easy")));
        recipe.appliances = trimmedTextList(input, "appliances");
        // The two times come from separate clock reads and can differ slightly, so equality of
        // both is no test for a recipe that was never edited.
        recipe.createdAt = QDateTime::currentDateTimeUtc();
        recipe.updatedAt = QDateTime::currentDateTimeUtc();
        auto storing = _recipes->createRecipe(recipe);
        const CookingRecipe stored = co_await std::move(storing);
        // The id and name come from the recipe the repository returned, not from the local one, so
        // the model sees what the repository reports as stored.
        co_return Json{{"ok", true}, {"id", toStd(stored.id)}, {"name", toStd(stored.name)}};
    }
};

// Searches on the client side: the repository gives the full list and the keyword is matched here
// against names and ingredient names, ignoring case.
class QueryCookingRecipesTool : public CookingTool {
public:
    QueryCookingRecipesTool(std::shared_ptr<CookingRecipeRepository> recipes, CookingUserFn user)
        : CookingTool(QStringLiteral("cooking_query_recipes"), QStringLiteral("CookingQuery"),
                      QStringLiteral("Search the user's personal cooking recipe library. Accepts an optional query string to "
                                     "filter by recipe name or ingredients."),
                      objectSchema(Json{{"query", property("string", "Optional search keyword to match recipe name or ingredient name.")}}, {}),
                      std::move(recipes), std::move(user)) {}

    bool isReadOnlyTool() const override { return true; }
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool) const override {
        // An answer without a "recipes" array, such as an error object, counts as an empty list
        // and gives "Found 0 recipes".
        const Json recipes = data.is_object() ? data.value("recipes", Json::array()) : Json::array();
        const qint64 n = recipes.is_array() ? qint64(recipes.size()) : 0;
        ToolCardResult card;
        card.summary = QStringLiteral("Found %1 %2").arg(n).arg(n == 1 ? QStringLiteral("recipe") : QStringLiteral("recipes"));
        return card;
    }

protected:
    QString useMessage(const Json &input) const override {
        const QString query = textOrEmpty(input, "query").trimmed();
        return query.isEmpty() ? QString() : QStringLiteral("q: \"") + query + QLatin1Char('"');
    }

    QCoro::Task<Json> executeData(Json input) override {
        // The returned id is not used; the call is made for its exception when there is no user.
        _user();
        // Lowercased once here, because the names below are lowercased before the comparison. A
        // missing or blank query becomes empty and matches every recipe.
        const QString query = optionalText(input, "query").value_or(QString()).trimmed().toLower();
        auto listing = _recipes->getAllRecipes();
        const QList<CookingRecipe> recipes = co_await std::move(listing);
        Json kept = Json::array();
        for (const CookingRecipe &r : recipes) {
            // Substring match: "egg" finds a recipe named "Egg Soup", and also "Fried Rice" when
            // one of its ingredients is "Eggs".
            bool match = query.isEmpty() || r.name.toLower().contains(query);
            for (const IngredientItem &item : r.ingredients) match = match || item.name.toLower().contains(query);
            if (!match) continue;
            // Only a summary is returned, without ingredients or steps. The id is what the model
            // passes to cooking_get_recipe for the rest.
            kept.push_back(Json{{"id", toStd(r.id)},
                                {"name", toStd(r.name)},
                                {"difficulty", toStd(cookingDifficultyName(r.difficulty))},
                                {"prepTimeMinutes", r.prepTimeMinutes},
                                {"cookTimeMinutes", r.cookTimeMinutes}});
        }
        co_return Json{{"recipes", kept}};
    }
};

// Finds one recipe by scanning the full list from the repository and returns its whole row under
// "recipe".
class GetCookingRecipeTool : public CookingTool {
public:
    GetCookingRecipeTool(std::shared_ptr<CookingRecipeRepository> recipes, CookingUserFn user)
        : CookingTool(QStringLiteral("cooking_get_recipe"), QStringLiteral("CookingQuery"),
                      QStringLiteral("Retrieve full details of a specific cooking recipe by its ID, including its complete "
                                     "ingredient list, prep time, cook time, and sequential steps."),
                      objectSchema(Json{{"id", property("string", "The unique ID of the target cooking recipe. Required.")}}, {"id"}),
                      std::move(recipes), std::move(user)) {}

    bool isReadOnlyTool() const override { return true; }
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool) const override {
        ToolCardResult card;
        // Tested first, because such an answer has no "recipe" and would otherwise be shown as a
        // successful read. An absent "error" yields null, which never equals the string.
        if (data.is_object() && data.value("error", Json()) == Json("recipe_not_found")) {
            card.summary = QStringLiteral("Recipe not found");
            return card;
        }
        const Json recipe = data.is_object() ? data.value("recipe", Json::object()) : Json::object();
        const Json name = recipe.is_object() ? recipe.value("name", Json()) : Json();
        // Falls back to "Read recipe" when the answer has no name that is a string.
        card.summary = QStringLiteral("Read ") + (name.is_string() ? fromStd(name.get<std::string>()) : QStringLiteral("recipe"));
        return card;
    }

protected:
    QString useMessage(const Json &input) const override {
        const QString id = textOrEmpty(input, "id");
        return id.isEmpty() ? QString() : QStringLiteral("id: \"") + id + QLatin1Char('"');
    }

    QCoro::Task<Json> executeData(Json input) override {
        _user();
        // The id is neither trimmed nor lowercased, and the comparison below is exact, so it must
        // be sent just as the search returned it.
        const QString id = optionalText(input, "id").value_or(QString());
        if (id.isEmpty()) co_return Json{{"error", "missing_id"}};
        auto listing = _recipes->getAllRecipes();
        const QList<CookingRecipe> recipes = co_await std::move(listing);
        for (const CookingRecipe &r : recipes)
            if (r.id == id) {
                Json row = r.toSupabaseRow();
                co_return Json{{"recipe", row}};
            }
        // buildToolResultCard compares against this same text; change both together.
        co_return Json{{"error", "recipe_not_found"}};
    }
};

// Passes the id straight to the repository without looking the recipe up first. The id in the
// answer is the one from the input.
class DeleteCookingRecipeTool : public CookingTool {
public:
    DeleteCookingRecipeTool(std::shared_ptr<CookingRecipeRepository> recipes, CookingUserFn user)
        : CookingTool(QStringLiteral("cooking_delete_recipe"), QStringLiteral("Cooking"),
                      QStringLiteral("Soft delete a specific cooking recipe by ID from the user's library."),
                      objectSchema(Json{{"id", property("string", "The unique ID of the cooking recipe to delete. Required.")}}, {"id"}),
                      std::move(recipes), std::move(user)) {}

    bool isDestructive() const override { return true; }

protected:
    QString useMessage(const Json &input) const override { return textOrEmpty(input, "id"); }

    QCoro::Task<Json> executeData(Json input) override {
        _user();
        const QString id = optionalText(input, "id").value_or(QString());
        if (id.isEmpty()) co_return Json{{"error", "missing_id"}};
        auto deleting = _recipes->deleteRecipe(id);
        // An exception from the repository leaves the coroutine here, so the "ok" answer is
        // reached only when the task completes normally.
        co_await std::move(deleting);
        co_return Json{{"ok", true}, {"id", toStd(id)}};
    }
};

}  // namespace

// Each tool gets its own copy of the getter and a share of the same repository, so the caller may
// drop both after this returns.
std::vector<AiToolPtr> buildCookingDomainTools(std::shared_ptr<CookingRecipeRepository> recipes, CookingUserFn currentUserId) {
    return {std::make_shared<AddCookingRecipeTool>(recipes, currentUserId),
            std::make_shared<QueryCookingRecipesTool>(recipes, currentUserId),
            std::make_shared<GetCookingRecipeTool>(recipes, currentUserId),
            std::make_shared<DeleteCookingRecipeTool>(recipes, currentUserId)};
}

}  // namespace tl
