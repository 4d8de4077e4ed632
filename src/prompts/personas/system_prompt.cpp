/*
 * Assembles the system prompt from static and dynamic text lists, lets user overrides replace or
 * extend it, and caches computed sections by id. The evaluator does not notice a changed context
 * by itself; its owner has to call invalidate when the memo key differs. The key and language
 * helpers are plain functions that keep no state beyond a constant table.
 */
#include "prompts/personas/system_prompt.h"

#include <QLocale>

namespace tl {

QString ResolvedSystemPrompt::text() const {
    QStringList all = staticSections;
    all << dynamicSections;
    return all.join(QStringLiteral("\n\n"));
}

QStringList SectionEvaluator::resolve(const std::vector<PromptSection> &sections) {
    QStringList texts;
    for (const PromptSection &section : sections) {
        auto it = _memo.find(section.id);
        // A section without a compute function is stored as nothing. Because the lookup is by id
        // alone, two sections with one id share the text of the first.
        if (it == _memo.end()) it = _memo.insert(section.id, section.compute ? section.compute() : std::nullopt);
        if (*it && !(*it)->isEmpty()) texts << **it;
    }
    return texts;
}

ResolvedSystemPrompt buildEffectiveSystemPrompt(const ResolvedSystemPrompt &resolved,
                                                const SystemPromptOverrides &overrides) {
    QStringList tail;
    if (overrides.appendSystemPrompt && !overrides.appendSystemPrompt->isEmpty()) tail << *overrides.appendSystemPrompt;
    ResolvedSystemPrompt out;
    if (overrides.customSystemPrompt && !overrides.customSystemPrompt->isEmpty()) {
        out.staticSections = QStringList{*overrides.customSystemPrompt};
        out.dynamicSections = tail;
        return out;
    }
    out.staticSections = resolved.staticSections;
    out.dynamicSections = resolved.dynamicSections + tail;
    return out;
}

QString systemPromptMemoKey(const QString &personaId, const PromptContext &context, bool forkSubagent) {
    auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // Sorting makes the key independent of the order in which the tool names are iterated. Tools B
    // and A, persona p, no platform, memory on, skills off, language English and no fork give
    // "p|null|true|false|English|A,B|fork:false".
    QStringList names(context.toolNames.begin(), context.toolNames.end());
    names.sort();
    return QStringList{personaId,
                       context.platform.value_or(QStringLiteral("null")),
                       flag(context.memoryEnabled),
                       flag(context.skillsAvailable),
                       context.language.value_or(QStringLiteral("null")),
                       names.join(QLatin1Char(','))}
               .join(QLatin1Char('|')) +
           QStringLiteral("|fork:") + flag(forkSubagent);
}

std::optional<QString> languageNameForCode(const QString &code) {
    static const QHash<QString, QString> names{
        {QStringLiteral("zh"), QStringLiteral("中文")},     {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("ja"), QStringLiteral("日本語")},   {QStringLiteral("ko"), QStringLiteral("한국어")},
        {QStringLiteral("fr"), QStringLiteral("Français")}, {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("es"), QStringLiteral("Español")},
    };
    // Codes are matched exactly, so "EN" finds nothing; the locale lookup below lower-cases first.
    auto it = names.constFind(code);
    if (it == names.cend()) return std::nullopt;
    return *it;
}

std::optional<QString> getSystemLocaleLanguage() {
    // The locale's name starts with its canonical ISO 639 code ("zh_CN" → "zh").
    const QString name = QLocale::system().name();
    return languageNameForCode(name.section(QLatin1Char('_'), 0, 0).toLower());
}

}  // namespace tl
