/*
 * Holds single settings as members and raises one signal for each value that really changes. A
 * scope signal, or a direct call, runs refresh(), which compares each member with the scope's
 * current document, or with the defaults when there is none, and updates it through setValue() or
 * setList(). The document itself is kept as well, for settings() and follow().
 */
#include "services/settings_sync/user_settings_selectors.h"

#include "services/settings_sync/user_settings_scope.h"

namespace tl {
namespace {

template <typename T, typename Emit>
void setValue(T &field, const T &value, Emit emitChange) {
    if (field == value) return;
    // Written before the signal, so that a slot reading the getter finds the new value.
    field = value;
    emitChange();
}

/// Lists change when the document holds another list object, whatever its contents.
template <typename Emit>
void setList(QStringList &field, const QStringList &value, Emit emitChange) {
    if (field.isSharedWith(value)) return;
    field = value;
    emitChange();
}

}  // namespace

UserSettingsSelectors::UserSettingsSelectors(UserSettingsScope *scope, EditorFontFamilyResolver fonts, QObject *parent)
    : QObject(parent), _scope(scope), _fonts(std::move(fonts)) {
    const UserSettings &d = UserSettings::defaults();
    _enabledFeatureIds = d.enabledFeatureIds;
    _enabledModelIds = d.ai.enabledModelIds;
    _enabledPersonaIds = d.enabledPersonaIds;
    _activePersonaId = d.activePersonaId;
    _editorTheme = d.ui.editorTheme;
    _breadcrumbsFilePath = d.ui.breadcrumbsFilePath;
    // refresh() resolves a family only when the font id differs from the one held, which starts as
    // none, so the family for no id must be set here.
    _editorFontFamily = _fonts ? _fonts(std::nullopt) : kDefaultEditorFontFamily;
    if (_scope) {
        connect(_scope, &UserSettingsScope::stateChanged, this, &UserSettingsSelectors::refresh);
        connect(_scope, &UserSettingsScope::controllerRebuilt, this, &UserSettingsSelectors::refresh);
    }
    // Picks up a document the scope may already hold; nobody can be connected yet to hear the
    // signals.
    refresh();
}

void UserSettingsSelectors::refresh() {
    const UserSettingsPtr doc = _scope ? _scope->settings() : nullptr;
    const UserSettings &s = doc ? *doc : UserSettings::defaults();
    // Contents are compared too: a reload with equal values raises no settingsChanged, while going
    // from no document to a loaded one does.
    if (doc != _settings && !(doc && _settings && *doc == *_settings)) {
        // Stored first, as readers set up by follow() take the document from here when the signal
        // reaches them. The single values below are still the old ones then.
        _settings = doc;
        emit settingsChanged();
    } else {
        _settings = doc;
    }
    setValue(_episodesEnabled, s.episodesEnabled, [this] { emit episodesEnabledChanged(); });
    setValue(_smallFastModelId, s.ai.smallFastModelId, [this] { emit smallFastModelIdChanged(); });
    setList(_enabledFeatureIds, s.enabledFeatureIds, [this] { emit enabledFeatureIdsChanged(); });
    setList(_enabledModelIds, s.ai.enabledModelIds, [this] { emit enabledModelIdsChanged(); });
    setValue(_lspEnabled, s.lspEnabled, [this] { emit lspEnabledChanged(); });
    setList(_enabledPersonaIds, s.enabledPersonaIds, [this] { emit enabledPersonaIdsChanged(); });
    setValue(_activePersonaId, s.activePersonaId, [this] { emit activePersonaIdChanged(); });
    setValue(_editorTheme, s.ui.editorTheme, [this] { emit editorThemeChanged(); });
    if (_editorFontId != s.ui.editorFontFamily) {
        _editorFontId = s.ui.editorFontFamily;
        const QString family = _fonts ? _fonts(_editorFontId) : kDefaultEditorFontFamily;
        // Two ids that resolve to one family raise no signal.
        setValue(_editorFontFamily, family, [this] { emit editorFontFamilyChanged(); });
    }
    setValue(_editorFontSize, s.ui.editorFontSize, [this] { emit editorFontSizeChanged(); });
    setValue(_editorFontLigatures, s.ui.editorFontLigatures, [this] { emit editorFontLigaturesChanged(); });
    setValue(_editorEnablePreview, s.ui.editorEnablePreview, [this] { emit editorEnablePreviewChanged(); });
    setValue(_breadcrumbsEnabled, s.ui.breadcrumbsEnabled, [this] { emit breadcrumbsEnabledChanged(); });
    setValue(_breadcrumbsFilePath, s.ui.breadcrumbsFilePath, [this] { emit breadcrumbsFilePathChanged(); });
    setValue(_breadcrumbsIcons, s.ui.breadcrumbsIcons, [this] { emit breadcrumbsIconsChanged(); });
    setValue(_breadcrumbsShowEditorType, s.ui.breadcrumbsShowEditorType, [this] { emit breadcrumbsShowEditorTypeChanged(); });
}

}  // namespace tl
