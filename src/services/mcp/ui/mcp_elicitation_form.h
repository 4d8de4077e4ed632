#pragma once
// The rules of the elicitation form dialog, apart from its view: which control each field
// gets, the initial values, the checks of each field and of the JSON source, the values a
// form submits and their validation against the request's schema.
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "services/mcp/elicitation.h"
#include "utils/json.h"

namespace tl {

enum class McpFormFieldKind { text, boolean, choice };

/// A field's values as the dialog holds them.
struct McpFormValues {
    std::vector<QString> texts;    // per field; used for text fields
    std::vector<bool> booleans;    // per field; used for boolean fields
    std::vector<QString> choices;  // per field; used for choice fields
};

class McpElicitationForm {
public:
    explicit McpElicitationForm(McpPendingElicitation pending) : _pending(std::move(pending)) {}

    const McpPendingElicitation &pending() const { return _pending; }
    static McpFormFieldKind kindOf(const McpElicitationField &field);
    /// The values the dialog starts with, from each field's default.
    McpFormValues initialValues() const;
    /// The label: the title, with " *" for a required field.
    static QString label(const McpElicitationField &field);

    /// The message under a field, or the empty text when it passes.
    static QString checkText(const McpElicitationField &field, const QString &text);
    static QString checkChoice(const McpElicitationField &field, const QString &choice);
    /// Whether every field passes its check.
    bool checkAll(const McpFormValues &values) const;

    /// One member per field, in field order (an empty text field is left out).
    Json collect(const McpFormValues &values) const;
    /// The collected values as JSON with two-space indentation (what the JSON tab shows).
    QString toJsonText(const McpFormValues &values) const;
    /// The red box of a form submission: "校验失败:\n" + error lines, or the compiler's
    /// failure; empty when the values pass the schema.
    QString schemaErrorOfForm(const Json &values) const;
    /// The message under the JSON editor; empty when the text is an object that passes.
    QString checkJson(const QString &text) const;

private:
    McpPendingElicitation _pending;
};

}  // namespace tl
