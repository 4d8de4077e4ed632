/*
 * Reads and writes the display fields of the user settings' "ui" section for the settings page.
 * Getters go through currentUi and setters through writeUi, so the model keeps no copy of a value.
 * A setter emits nothing itself: the view is told by the callback that bind registers with the
 * context. The option lists are built from the theme and font catalogues or from fixed values.
 */
#include "app/settings/displays_settings_page.h"

#include "app/settings/settings_context.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/editor_font.h"
#include "utils/editor_theme.h"

namespace tl {

namespace {
// Serves both as the font id when none is stored and as the source of the label for an unknown id.
const QString kDefaultFont = QStringLiteral("cascadia-code");

/// The stored "ui" section, or its defaults while the settings have not loaded.
UiSettings currentUi(const SettingsContext *context) {
    // A missing context and settings that are not loaded take the same path, so getters can be
    // called before setContext.
    const UserSettingsPtr settings = context ? context->settings() : nullptr;
    return settings ? settings->ui : UiSettings{};
}

/// Replaces one field of "ui"; every other field stays as stored.
void writeUi(const SettingsContext *context, const std::function<void(UiSettings &)> &change) {
    // Without a controller the change is dropped silently.
    UserSettingsController *controller = context ? context->settingsController() : nullptr;
    if (!controller) return;
    // The lambda holds change by reference, and several setters in turn capture their argument by
    // reference. All of this is valid only during the call, so updateValue has to run the function
    // before it returns.
    controller->updateValue([&change](const UserSettings &current) {
        // The current settings are read-only here; the change is made on a copy, which is handed
        // back as the new value.
        UserSettings next = current;
        change(next.ui);
        return next;
    });
}

QVariantMap option(const QVariant &value, const QString &label) {
    return {{QStringLiteral("value"), value}, {QStringLiteral("label"), label}};
}
}  // namespace

DisplaysSettingsPageModel::DisplaysSettingsPageModel(QObject *parent) : SettingsBoundModel(parent) {}

// The context is set in the body and not through the base constructor, since a virtual call made
// during base construction would not reach the bind of this class.
DisplaysSettingsPageModel::DisplaysSettingsPageModel(SettingsContext *context, QObject *parent) : SettingsBoundModel(parent) { setContext(context); }

void DisplaysSettingsPageModel::bind() {
    // The selector falls back to the same default section as currentUi, so the followed value and
    // the getters agree while nothing is loaded.
    context()->followSettings(
        this, [](const UserSettings *s) { return s ? s->ui : UiSettings{}; }, [this] { Q_EMIT changed(); });
}

QVariantList DisplaysSettingsPageModel::themeOptions() {
    // "system" is added by hand because it is a choice of its own and not taken from the theme
    // catalogue.
    QVariantList options{option(QStringLiteral("system"), QStringLiteral("System"))};
    for (const EditorThemeSpec &spec : editorThemeCatalog()) options << option(spec.id, spec.label);
    return options;
}

QVariantList DisplaysSettingsPageModel::fontOptions() {
    QVariantList options;
    for (const EditorFontOption &font : editorFontCatalog()) options << option(font.id, font.label);
    return options;
}

QVariantList DisplaysSettingsPageModel::fontSizeOptions() {
    QVariantList options;
    // The steps widen from 1 to 2 after 18. A stored size outside the list, such as 19, is still
    // returned by editorFontSize but matches no option.
    for (int size : {12, 13, 14, 15, 16, 17, 18, 20, 22, 24}) options << option(size, QString::number(size));
    return options;
}

QVariantList DisplaysSettingsPageModel::filePathOptions() {
    // The values "on", "last" and "off" are what setBreadcrumbsFilePath stores; the labels are for
    // display only.
    return {option(QStringLiteral("on"), QStringLiteral("Full path")), option(QStringLiteral("last"), QStringLiteral("File name only")),
            option(QStringLiteral("off"), QStringLiteral("Hidden"))};
}

QString DisplaysSettingsPageModel::previewSample() {
    return QStringLiteral(
        "// preview snippet\n"
        "import java.util.List;\n"
        "\n"
        "@Deprecated\n"
        "public class Preview {\n"
        "    private String name = \"Tolvaner\";\n"
        "    private int age = 42;\n"
        "\n"
        "    public void greet() {\n"
        "        System.out.println(\"Hello, World!\");\n"
        "    }\n"
        "}\n");
}

QString DisplaysSettingsPageModel::editorTheme() const { return currentUi(context()).editorTheme; }

QString DisplaysSettingsPageModel::editorThemeLabel() const {
    const EditorThemeSpec *spec = editorThemeById(editorTheme());
    return spec ? spec->label : QStringLiteral("System");
}

// Only an absent value is replaced. A stored id that the catalogue does not know is returned
// unchanged.
QString DisplaysSettingsPageModel::editorFont() const { return currentUi(context()).editorFontFamily.value_or(kDefaultFont); }

QString DisplaysSettingsPageModel::editorFontLabel() const {
    const EditorFontOption *font = editorFontById(editorFont());
    // An unknown id gets the label of the default font. That lookup is dereferenced directly, so
    // the default id has to stay in the font catalogue.
    return font ? font->label : editorFontById(kDefaultFont)->label;
}

int DisplaysSettingsPageModel::editorFontSize() const { return int(currentUi(context()).editorFontSize); }
bool DisplaysSettingsPageModel::fontLigatures() const { return currentUi(context()).editorFontLigatures; }
bool DisplaysSettingsPageModel::enablePreview() const { return currentUi(context()).editorEnablePreview; }
bool DisplaysSettingsPageModel::breadcrumbsEnabled() const { return currentUi(context()).breadcrumbsEnabled; }
QString DisplaysSettingsPageModel::breadcrumbsFilePath() const { return currentUi(context()).breadcrumbsFilePath; }
bool DisplaysSettingsPageModel::breadcrumbsIcons() const { return currentUi(context()).breadcrumbsIcons; }
bool DisplaysSettingsPageModel::breadcrumbsShowEditorType() const { return currentUi(context()).breadcrumbsShowEditorType; }

void DisplaysSettingsPageModel::setEditorTheme(const QString &id) {
    // The id is stored as given, without a look at the catalogue; editorThemeLabel shows "System"
    // for one it cannot find.
    writeUi(context(), [&id](UiSettings &ui) { ui.editorTheme = id; });
}
void DisplaysSettingsPageModel::setEditorFont(const QString &id) {
    // Assigning gives the optional field a value, so from then on editorFont no longer falls back
    // to the default.
    writeUi(context(), [&id](UiSettings &ui) { ui.editorFontFamily = id; });
}
void DisplaysSettingsPageModel::setEditorFontSize(int size) {
    writeUi(context(), [size](UiSettings &ui) { ui.editorFontSize = size; });
}
void DisplaysSettingsPageModel::setFontLigatures(bool on) {
    writeUi(context(), [on](UiSettings &ui) { ui.editorFontLigatures = on; });
}
void DisplaysSettingsPageModel::setEnablePreview(bool on) {
    writeUi(context(), [on](UiSettings &ui) { ui.editorEnablePreview = on; });
}
void DisplaysSettingsPageModel::setBreadcrumbsEnabled(bool on) {
    writeUi(context(), [on](UiSettings &ui) { ui.breadcrumbsEnabled = on; });
}
void DisplaysSettingsPageModel::setBreadcrumbsFilePath(const QString &value) {
    writeUi(context(), [&value](UiSettings &ui) { ui.breadcrumbsFilePath = value; });
}
void DisplaysSettingsPageModel::setBreadcrumbsIcons(bool on) {
    writeUi(context(), [on](UiSettings &ui) { ui.breadcrumbsIcons = on; });
}
void DisplaysSettingsPageModel::setBreadcrumbsShowEditorType(bool on) {
    writeUi(context(), [on](UiSettings &ui) { ui.breadcrumbsShowEditorType = on; });
}

}  // namespace tl
