#pragma once
// Single values of the user's settings, each with the document's default while nothing is
// loaded (or the load failed), so readers never deal with the loading state. Each value tells
// its readers only when it changes; lists count as changed when the document holds a new list
// (a reload), even with equal contents, and are handed out without copying.
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include "utils/settings/user_settings.h"

namespace tl {

class UserSettingsScope;

/// Runs `onChange` (in `receiver`'s lifetime) when the value `pick` takes from the settings
/// document differs from the value it took before. `read` yields the current document (null while
/// none is loaded, and `pick` is handed null then) at each `signal` of `sender`; a reader that
/// needs only some fields thus sleeps through changes of every other field.
template <typename Sender, typename Signal, typename Read, typename Pick, typename OnChange>
QMetaObject::Connection followSettingsField(const Sender *sender, Signal signal, Read read, const QObject *receiver, Pick pick,
                                            OnChange onChange) {
    using Value = std::decay_t<std::invoke_result_t<Pick &, const UserSettings *>>;
    const UserSettingsPtr initial = read();
    auto last = std::make_shared<Value>(pick(initial.get()));
    return QObject::connect(sender, signal, receiver, [read = std::move(read), pick = std::move(pick), onChange = std::move(onChange), last]() mutable {
        const UserSettingsPtr doc = read();
        Value value = pick(doc.get());
        if (value == *last) return;
        *last = std::move(value);
        onChange();
    });
}

/// The editor font catalogue's lookup: a font id (or none) to its font-family list.
using EditorFontFamilyResolver = std::function<QString(const std::optional<QString> &fontId)>;
inline const QString kDefaultEditorFontFamily = QStringLiteral("Cascadia Code, Fira Code, Consolas, monospace");

class UserSettingsSelectors : public QObject {
    Q_OBJECT
public:
    explicit UserSettingsSelectors(UserSettingsScope *scope, EditorFontFamilyResolver fonts = {}, QObject *parent = nullptr);

    UserSettingsPtr settings() const { return _settings; }
    bool episodesEnabled() const { return _episodesEnabled; }
    std::optional<QString> smallFastModelId() const { return _smallFastModelId; }
    const QStringList &enabledFeatureIds() const { return _enabledFeatureIds; }
    const QStringList &enabledModelIds() const { return _enabledModelIds; }
    bool lspEnabled() const { return _lspEnabled; }
    const QStringList &enabledPersonaIds() const { return _enabledPersonaIds; }
    QString activePersonaId() const { return _activePersonaId; }
    QString editorTheme() const { return _editorTheme; }
    QString editorFontFamily() const { return _editorFontFamily; }
    qint64 editorFontSize() const { return _editorFontSize; }
    bool editorFontLigatures() const { return _editorFontLigatures; }
    bool editorEnablePreview() const { return _editorEnablePreview; }
    bool breadcrumbsEnabled() const { return _breadcrumbsEnabled; }
    QString breadcrumbsFilePath() const { return _breadcrumbsFilePath; }
    bool breadcrumbsIcons() const { return _breadcrumbsIcons; }
    bool breadcrumbsShowEditorType() const { return _breadcrumbsShowEditorType; }

    /// Reads the scope's current state again (called on every state change).
    void refresh();

    /// A selector of the caller's own: `onChange` runs only when `pick` (handed the document, or
    /// null while none is loaded) yields a value other than before.
    template <typename Pick, typename OnChange>
    QMetaObject::Connection follow(const QObject *receiver, Pick pick, OnChange onChange) {
        return followSettingsField(this, &UserSettingsSelectors::settingsChanged, [this] { return _settings; }, receiver,
                                   std::move(pick), std::move(onChange));
    }

Q_SIGNALS:
    void settingsChanged();
    void episodesEnabledChanged();
    void smallFastModelIdChanged();
    void enabledFeatureIdsChanged();
    void enabledModelIdsChanged();
    void lspEnabledChanged();
    void enabledPersonaIdsChanged();
    void activePersonaIdChanged();
    void editorThemeChanged();
    void editorFontFamilyChanged();
    void editorFontSizeChanged();
    void editorFontLigaturesChanged();
    void editorEnablePreviewChanged();
    void breadcrumbsEnabledChanged();
    void breadcrumbsFilePathChanged();
    void breadcrumbsIconsChanged();
    void breadcrumbsShowEditorTypeChanged();

private:
    UserSettingsScope *_scope;
    EditorFontFamilyResolver _fonts;
    UserSettingsPtr _settings;
    bool _episodesEnabled = true;
    std::optional<QString> _smallFastModelId;
    QStringList _enabledFeatureIds;
    QStringList _enabledModelIds;
    bool _lspEnabled = false;
    QStringList _enabledPersonaIds;
    QString _activePersonaId;
    QString _editorTheme;
    std::optional<QString> _editorFontId;
    QString _editorFontFamily;
    qint64 _editorFontSize = 14;
    bool _editorFontLigatures = false;
    bool _editorEnablePreview = true;
    bool _breadcrumbsEnabled = true;
    QString _breadcrumbsFilePath;
    bool _breadcrumbsIcons = true;
    bool _breadcrumbsShowEditorType = true;
};

}  // namespace tl
