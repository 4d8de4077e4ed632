#include "received_tool_call.h"

namespace tl {

const QStringList &hostApprovalKeys() {
    static const QStringList keys{QStringLiteral("confirmed"), QStringLiteral("mode_choice")};
    return keys;
}

bool hostDefinesTool(const QString &toolName) { return !toolName.startsWith(QStringLiteral("mcp__")); }

namespace {

// The user's answers to a question card or a plan approval, which the host adds on the re-run.
const QStringList &hostAnswerKeys() {
    static const QStringList keys{QStringLiteral("answers"), QStringLiteral("annotations"), QStringLiteral("edited_plan"),
                                  QStringLiteral("accept_feedback")};
    return keys;
}

// The keys of a model's call that only the host may set.
QStringList hostKeysOf(const Json &input, const QString &toolName, const AiToolPtr &tool) {
    QStringList found;
    if (!input.is_object() || !hostDefinesTool(toolName)) return found;
    for (const QString &key : hostApprovalKeys())
        if (input.contains(key.toStdString())) found << key;
    if (tool && tool->requiresUserInteraction())
        for (const QString &key : hostAnswerKeys())
            if (input.contains(key.toStdString())) found << key;
    return found;
}

}  // namespace

ReceivedToolCall receiveToolCall(const ToolRegistry &registry, const QString &toolName, const QString &arguments) {
    ReceivedToolCall call;
    call.tool = registry.lookup(toolName);
    call.arguments = registry.decodeArguments(arguments);
    if (!call.arguments.input) return call;
    const QStringList keys = hostKeysOf(*call.arguments.input, toolName, call.tool);
    if (!keys.isEmpty()) {
        Json input = *call.arguments.input;
        for (const QString &key : keys) input.erase(key.toStdString());
        call.arguments = toolArgumentsFromValue(input);
    }
    // A tool that exists to put something to the user refuses the call outright, except for a
    // key its own schema offers (a confirmation tool's optional "confirmed": only the host's value
    // counts, and the card is raised all the same); any other tool just runs without the keys.
    if (call.tool && call.tool->requiresUserInteraction()) {
        const Json schema = call.tool->parametersSchema();
        const Json properties = schema.is_object() ? schema.value("properties", Json::object()) : Json::object();
        for (const QString &key : keys)
            if (!properties.is_object() || !properties.contains(key.toStdString())) call.hostKeys << key;
    }
    return call;
}

Json hostKeysRefusal(const QStringList &hostKeys) {
    return errorEnvelope(QString::fromLatin1(ToolErrorCodes::inputValidation),
                         QStringLiteral("%1 is set by the application after the user answers; do not pass it. "
                                        "Call the tool without it and wait for the user.")
                             .arg(hostKeys.join(QStringLiteral(", "))));
}

}  // namespace tl
