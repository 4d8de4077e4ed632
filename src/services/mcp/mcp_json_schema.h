#pragma once
// JSON Schema checks of elicitation forms and answers: compiling a schema given as a JSON
// object and listing the errors of a value with the instance path of the offending member.
#include <QString>

#include <vector>

#include "utils/errors.h"
#include "utils/json.h"

namespace tl {

/// The schema does not compile.
class McpSchemaError : public TlError {
public:
    using TlError::TlError;
};

struct McpSchemaIssue {
    QString instancePath;  // "" for the root, "/name" for a member
    QString message;
    bool operator==(const McpSchemaIssue &) const = default;
};

/// Throws McpSchemaError when the schema does not compile.
void compileMcpSchema(const Json &schema);
/// The errors of `value` against `schema` (empty when valid); throws McpSchemaError when the
/// schema does not compile.
std::vector<McpSchemaIssue> validateMcpSchema(const Json &value, const Json &schema);

}  // namespace tl
