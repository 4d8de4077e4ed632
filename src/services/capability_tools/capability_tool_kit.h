#pragma once
// What the g_ tools share: strict argument readers (a value of the wrong JSON type fails the
// call), the refusal of an unconfirmed deletion, the confirmation card, the "Found N …" card and
// the base class with the family's display name and one-line use message.
#include <QString>

#include <functional>
#include <optional>

#include "tool.h"

namespace tl::capability {

/// Absent or null: none; a string: its text; anything else throws a type error.
std::optional<QString> optionalText(const Json &input, const char *key);
/// A string that must be there; anything else throws a type error.
QString requiredText(const Json &input, const char *key);
/// Absent or null: the fallback; a boolean: its value; anything else throws a type error.
bool boolean(const Json &input, const char *key, bool fallback = false);
/// Absent or null: none; an object: a copy; anything else throws a type error.
std::optional<Json> optionalObject(const Json &input, const char *key);
/// Absent or null: an empty list; an array: each element's text form trimmed; else a type error.
QStringList trimmedTextList(const Json &input, const char *key);

/// The answer of a destructive call the host has not confirmed; nothing was changed.
Json awaitingConfirmation(const QString &what = QStringLiteral("deletion"));
/// Allows a call that carries "confirmed": true; asks the user with this card otherwise.
PermissionDecision confirmOrAsk(const Json &input, const QString &title, const QString &message);
/// "Found 1 item" / "Found 3 items".
ToolCardResult foundCard(qint64 count, const QString &noun);

/// A data-only g_ tool: its family's display name and its use message (empty shows none).
class CapabilityTool : public DataOnlyAiTool {
public:
    CapabilityTool(QString name, QString family, QString description, Json schema)
        : _name(std::move(name)), _family(std::move(family)), _description(std::move(description)), _schema(std::move(schema)) {}
    QString name() const override { return _name; }
    QString description() const override { return _description; }
    Json parametersSchema() const override { return _schema; }
    QString userFacingName(const Json &) const override { return _family; }
    std::optional<QString> renderToolUseMessage(const Json &input, bool) const override;

protected:
    virtual QString useMessage(const Json &) const { return QString(); }

private:
    QString _name, _family, _description;
    Json _schema;
};

/// {"type": "object", "properties", "required" (left out when empty), "additionalProperties": false}.
Json objectSchema(Json properties, const std::vector<const char *> &required);
/// {"type": type} with the description when one is given.
Json property(const char *type, const char *description = nullptr);

}  // namespace tl::capability
