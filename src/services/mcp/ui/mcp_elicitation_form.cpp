/*
 * Turns the fields of a pending request into dialog values, checks those values and builds the
 * JSON answer from them. The three value vectors run parallel to the field list: index i belongs
 * to field i in all of them, with a placeholder where the field uses another control. The kind of
 * a field decides which vector counts, for the checks as well as for the answer. Simple checks
 * look at one field at a time; the requested schema then judges the collected object or the JSON
 * typed by hand.
 */
#include "services/mcp/ui/mcp_elicitation_form.h"

#include "services/mcp/mcp_json_schema.h"
#include "utils/json_parse.h"

namespace tl {

namespace {

// A string is used bare, since dump would put it in quotes; the number 5 becomes "5".
QString formValueText(const Json &value) {
    if (value.is_string()) return fromStd(value.get<std::string>());
    return fromStd(value.dump());
}

QString formIssueLines(const std::vector<McpSchemaIssue> &issues) {
    QStringList lines;
    for (const McpSchemaIssue &issue : issues) lines << mcpSchemaIssueLine(issue.instancePath, issue.message);
    return lines.join(u'\n');
}

}  // namespace

// Boolean wins over a list of values, and an empty list falls back to text. A choice field
// therefore has at least one value, which initialValues relies on when it takes the first.
McpFormFieldKind McpElicitationForm::kindOf(const McpElicitationField &field) {
    if (field.type == McpElicitationFieldType::boolean) return McpFormFieldKind::boolean;
    if (field.enumValues && !field.enumValues->isEmpty()) return McpFormFieldKind::choice;
    return McpFormFieldKind::text;
}

QString McpElicitationForm::label(const McpElicitationField &field) {
    return field.required ? field.title + QStringLiteral(" *") : field.title;
}

McpFormValues McpElicitationForm::initialValues() const {
    McpFormValues values;
    for (const McpElicitationField &field : _pending.fields) {
        const std::optional<Json> &d = field.defaultValue;
        // Just a JSON true switches the box on; a default of 1 or "true" leaves it off.
        values.booleans.push_back(kindOf(field) == McpFormFieldKind::boolean && d && d->is_boolean() && d->get<bool>());
        QString choice;
        if (kindOf(field) == McpFormFieldKind::choice) {
            const QString text = d && !d->is_null() ? formValueText(*d) : QString();
            // With the values a and b, a default of b selects b, while a default of c or none at
            // all selects a.
            choice = d && field.enumValues->contains(text) ? text : field.enumValues->first();
        }
        values.choices.push_back(choice);
        values.texts.push_back(kindOf(field) == McpFormFieldKind::text && d && !d->is_null() ? formValueText(*d) : QString());
    }
    return values;
}

QString McpElicitationForm::checkText(const McpElicitationField &field, const QString &text) {
    const QString trimmed = text.trimmed();
    // An empty optional field passes before the number checks, in line with collect, which leaves
    // it out.
    if (trimmed.isEmpty()) return field.required ? QStringLiteral("必填") : QString();
    bool ok = false;
    if (field.type == McpElicitationFieldType::integer) {
        // The number itself is not needed here, just whether it parses: "1.5" and values beyond 64
        // bits fail.
        trimmed.toLongLong(&ok);
        if (!ok) return QStringLiteral("请输入整数");
    } else if (field.type == McpElicitationFieldType::number) {
        trimmed.toDouble(&ok);
        if (!ok) return QStringLiteral("请输入数字");
    }
    return {};
}

// Looks for a blank choice only; whether the choice is in the field's list is not checked here.
QString McpElicitationForm::checkChoice(const McpElicitationField &field, const QString &choice) {
    return field.required && choice.trimmed().isEmpty() ? QStringLiteral("必填") : QString();
}

bool McpElicitationForm::checkAll(const McpFormValues &values) const {
    for (std::size_t i = 0; i < _pending.fields.size(); ++i) {
        const McpElicitationField &field = _pending.fields[i];
        switch (kindOf(field)) {
        case McpFormFieldKind::text:
            // A vector shorter than the field list reads as empty text, so a missing required
            // value fails instead of being read out of range.
            if (!checkText(field, i < values.texts.size() ? values.texts[i] : QString()).isEmpty()) return false;
            break;
        case McpFormFieldKind::choice:
            if (!checkChoice(field, i < values.choices.size() ? values.choices[i] : QString()).isEmpty()) return false;
            break;
        // False is a full answer, so even a required boolean passes.
        case McpFormFieldKind::boolean:
            break;
        }
    }
    return true;
}

Json McpElicitationForm::collect(const McpFormValues &values) const {
    Json out = Json::object();
    for (std::size_t i = 0; i < _pending.fields.size(); ++i) {
        const McpElicitationField &field = _pending.fields[i];
        const std::string key = toStd(field.name);
        switch (kindOf(field)) {
        case McpFormFieldKind::boolean:
            // Written even when it is false or has no entry, unlike an empty text field.
            out[key] = i < values.booleans.size() && values.booleans[i];
            break;
        case McpFormFieldKind::choice:
            out[key] = toStd(i < values.choices.size() ? values.choices[i] : QString());
            break;
        case McpFormFieldKind::text: {
            const QString text = (i < values.texts.size() ? values.texts[i] : QString()).trimmed();
            // Leaving the member out lets the schema treat the field as absent instead of as an
            // empty string.
            if (text.isEmpty()) break;
            bool ok = false;
            if (field.type == McpElicitationFieldType::integer) {
                const qlonglong n = text.toLongLong(&ok);
                // Text that is no integer stays a string, so nothing typed is lost and the schema
                // can object to it: "42" becomes 42, "4x" stays "4x".
                out[key] = ok ? Json(n) : Json(toStd(text));
            } else if (field.type == McpElicitationFieldType::number) {
                const double d = text.toDouble(&ok);
                out[key] = ok ? Json(d) : Json(toStd(text));
            } else {
                out[key] = toStd(text);
            }
            break;
        }
        }
    }
    return out;
}

QString McpElicitationForm::toJsonText(const McpFormValues &values) const { return fromStd(collect(values).dump(2)); }

QString McpElicitationForm::schemaErrorOfForm(const Json &values) const {
    // An exception from the validation becomes text with its own prefix, so the dialog can show it
    // like a list of issues.
    try {
        const std::vector<McpSchemaIssue> issues = validateMcpSchema(values, _pending.requestedSchema);
        if (issues.empty()) return {};
        return QStringLiteral("校验失败:\n") + formIssueLines(issues);
    } catch (const std::exception &error) {
        return QStringLiteral("编译 Schema 或校验出错: ") + QString::fromUtf8(error.what());
    }
}

// The steps run from blank to syntax to object to schema, and the first that fails gives the
// message. Blank text is refused even when no field is required.
QString McpElicitationForm::checkJson(const QString &text) const {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("必填");
    Json parsed;
    try {
        parsed = parseJsonOrThrow(trimmed);
    } catch (const std::exception &error) {
        return QStringLiteral("JSON 语法错误: ") + QString::fromUtf8(error.what());
    }
    // Valid JSON of another kind stops here: "[1]" is reported as an array before the schema is
    // consulted.
    if (!parsed.is_object()) return QStringLiteral("JSON 语法错误: expected a JSON object, got ") + QString::fromUtf8(parsed.type_name());
    try {
        const std::vector<McpSchemaIssue> issues = validateMcpSchema(parsed, _pending.requestedSchema);
        if (issues.empty()) return {};
        return QStringLiteral("Schema 校验未通过:\n") + formIssueLines(issues);
    } catch (const std::exception &error) {
        return QStringLiteral("Schema 编译或校验异常: ") + QString::fromUtf8(error.what());
    }
}

}  // namespace tl
