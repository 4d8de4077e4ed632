/*
 * Converts a tool call between the nested OpenAI-compatible form and the flat record used inside
 * the program. The arguments pass through as JSON text in both directions and are not parsed here,
 * so malformed argument text reaches the caller unchanged.
 */
#include "types/llm_response.h"

#include <stdexcept>

namespace tl {

ToolCall ToolCall::fromOpenAiJson(const Json &object) {
    if (!object.is_object()) throw std::invalid_argument("tool call is not an object");
    auto id = object.find("id");
    auto function = object.find("function");
    if (id == object.end() || !id->is_string()) throw std::invalid_argument("tool call without id");
    if (function == object.end() || !function->is_object()) throw std::invalid_argument("tool call without function");
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) throw std::invalid_argument("tool call without function name");
    ToolCall call;
    call.id = QString::fromStdString(id->get<std::string>());
    call.name = QString::fromStdString(name->get<std::string>());
    auto args = function->find("arguments");
    // Unlike the id and the name, the arguments cannot cause a throw: absent, null or non-string
    // arguments become "{}". An empty string is still a string and is kept as it is.
    call.arguments = (args == function->end() || args->is_null() || !args->is_string())
                         ? QStringLiteral("{}")
                         : QString::fromStdString(args->get<std::string>());
    return call;
}

Json ToolCall::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["arguments"] = arguments;
    return j;
}

Json ToolCall::toOpenAiJson() const {
    Json fn = Json::object();
    fn["name"] = name;
    fn["arguments"] = arguments;
    Json j = Json::object();
    j["id"] = id;
    j["type"] = "function";
    j["function"] = std::move(fn);
    return j;
}

}  // namespace tl
