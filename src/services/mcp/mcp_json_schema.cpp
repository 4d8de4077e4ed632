/*
 * Checks JSON values against JSON Schemas with valijson. Both entry points first turn their input
 * into plain nlohmann::json and compile the schema through schemaPopulate, and library exceptions
 * come out as McpSchemaError. A value that breaks the schema is no exception but a list of issues.
 */
#include "services/mcp/mcp_json_schema.h"

// Has to stand before the valijson headers: it makes the library throw on errors, which the catch
// blocks here rely on.
#define VALIJSON_USE_EXCEPTIONS 1
#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

namespace tl {

namespace {

// Goes through text, so the adapter gets its own nlohmann::json whatever type Json is.
nlohmann::json schemaPlainJson(const Json &value) { return nlohmann::json::parse(value.dump()); }

void schemaPopulate(const nlohmann::json &source, valijson::Schema &schema) {
    try {
        valijson::SchemaParser parser;
        valijson::adapters::NlohmannJsonAdapter adapter(source);
        parser.populateSchema(adapter, schema);
    } catch (const std::exception &error) {
        throw McpSchemaError(QString::fromUtf8(error.what()));
    }
}

}  // namespace

void compileMcpSchema(const Json &schema) {
    valijson::Schema compiled;
    // The compiled schema is discarded; only whether compiling throws matters.
    schemaPopulate(schemaPlainJson(schema), compiled);
}

std::vector<McpSchemaIssue> validateMcpSchema(const Json &value, const Json &schema) {
    const nlohmann::json schemaJson = schemaPlainJson(schema);
    valijson::Schema compiled;
    schemaPopulate(schemaJson, compiled);
    const nlohmann::json instance = schemaPlainJson(value);
    valijson::Validator validator;
    valijson::ValidationResults results;
    try {
        valijson::adapters::NlohmannJsonAdapter adapter(instance);
        validator.validate(compiled, adapter, &results);
    } catch (const std::exception &error) {
        throw McpSchemaError(QString::fromUtf8(error.what()));
    }
    std::vector<McpSchemaIssue> issues;
    for (const auto &error : results) {
        const QString message = QString::fromStdString(error.description);
        // The validator repeats each member's failure as a failure of the parent object; the
        // member's own error says it better.
        if (message.startsWith(QStringLiteral("Failed to validate against schema associated with"))) continue;
        // The context "<root>", "[address]", "[0]" becomes "/address/0"; an error at the root
        // keeps an empty path.
        QString path;
        for (const std::string &part : error.context) {
            QString segment = QString::fromStdString(part);
            if (segment == QStringLiteral("<root>")) continue;
            if (segment.startsWith(u'[') && segment.endsWith(u']')) segment = segment.mid(1, segment.size() - 2);
            path += u'/' + segment;
        }
        issues.push_back({path, message});
    }
    return issues;
}

}  // namespace tl
