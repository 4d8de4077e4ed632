#pragma once
// A server's "elicitation/create" request: parsing and checking it, the fields of a form, and
// the answer sent back to the server once the user (or a hook) has answered.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"
#include "utils/json.h"

namespace tl {

/// A malformed "elicitation/create" request.
class McpElicitationFormatError : public TlError {
public:
    using TlError::TlError;
};

enum class McpElicitationMode { form, url };
enum class McpElicitationFieldType { string, number, integer, boolean };

/// "form" or "url".
QString mcpElicitationModeName(McpElicitationMode mode);

struct McpElicitationRequest {
    QString message;
    McpElicitationMode mode = McpElicitationMode::form;
    Json requestedSchema = Json::object();
    std::optional<QString> url;
    std::optional<QString> elicitationId;
    bool operator==(const McpElicitationRequest &) const = default;

    /// Throws McpElicitationFormatError (or McpSchemaError when the form's schema does not compile).
    static McpElicitationRequest fromParams(const Json &params);
};

struct McpElicitationField {
    QString name;
    QString title;
    McpElicitationFieldType type = McpElicitationFieldType::string;
    bool required = false;
    std::optional<QString> description;
    std::optional<QStringList> enumValues;
    std::optional<Json> defaultValue;
    bool operator==(const McpElicitationField &) const = default;
};

struct McpPendingElicitation {
    QString serverName;
    QString message;
    std::vector<McpElicitationField> fields;
    Json requestedSchema = Json::object();
    McpElicitationMode mode = McpElicitationMode::form;
    std::optional<QString> url;
    std::optional<QString> elicitationId;
    bool opened = false;
    bool operator==(const McpPendingElicitation &) const = default;
};

/// The pending elicitation of a request; a property schema that is neither an object nor
/// null throws McpElicitationFormatError.
McpPendingElicitation buildPending(const McpElicitationRequest &request, const QString &serverName);

/// Answers a request: the answer object, or none (no answer).
using McpElicitationResponder = std::function<QCoro::Task<std::optional<Json>>(McpElicitationRequest request, QString serverName)>;

/// The result of "elicitation/create" for the server. A malformed request propagates its
/// format error; an invalid answer fails with JsonRpcError -32602.
QCoro::Task<Json> handleElicitationCreate(Json params, McpElicitationResponder responder, QString serverName);

/// "• " + message + " (路径: " + path + ")" per issue, as the dialog shows schema errors.
QString mcpSchemaIssueLine(const QString &instancePath, const QString &message);

}  // namespace tl
