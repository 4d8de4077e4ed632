#include "utils/hooks/executors/hook_prompt.h"

#include "utils/json.h"

namespace tl {

std::optional<HookPromptRequest> parseHookPromptLine(const QString &line) {
    const QString t = line.trimmed();
    if (t.isEmpty() || !t.startsWith(QLatin1Char('{'))) return std::nullopt;
    const auto parsed = parseJson(t);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json &obj = *parsed;
    auto prompt = obj.find("prompt");
    auto message = obj.find("message");
    auto options = obj.find("options");
    if (prompt == obj.end() || !prompt->is_string() || prompt->get<std::string>().empty()) return std::nullopt;
    if (message == obj.end() || !message->is_string()) return std::nullopt;
    if (options == obj.end() || !options->is_array()) return std::nullopt;
    HookPromptRequest request;
    request.prompt = fromStd(prompt->get<std::string>());
    request.message = fromStd(message->get<std::string>());
    for (const auto &o : *options) {
        if (!o.is_object()) return std::nullopt;
        auto key = o.find("key");
        auto label = o.find("label");
        if (key == o.end() || !key->is_string() || label == o.end() || !label->is_string()) return std::nullopt;
        HookPromptOption option{fromStd(key->get<std::string>()), fromStd(label->get<std::string>()), std::nullopt};
        if (auto d = o.find("description"); d != o.end() && d->is_string()) option.description = fromStd(d->get<std::string>());
        request.options.push_back(std::move(option));
    }
    return request;
}

QString encodeHookPromptResponse(const QString &promptId, const QString &selected) {
    Json j = Json::object();
    j["prompt_response"] = promptId.toStdString();
    j["selected"] = selected.toStdString();
    return fromStd(j.dump());
}

QString stripHookPromptLines(const QString &output, const QSet<QString> &promptLines) {
    if (promptLines.isEmpty()) return output;
    QStringList kept;
    for (const auto &line : output.split(QLatin1Char('\n'))) {
        if (!promptLines.contains(line.trimmed())) kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

}  // namespace tl
