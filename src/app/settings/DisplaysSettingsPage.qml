import QtQuick
import QtQuick.Controls
import Tolvane

// The code editor's look and the coding workspace's breadcrumbs. Every change is written at
// once; the preview above the rows follows the theme and font rows.
SettingsScaffold {
    id: page
    objectName: "displaysSettingsPage"
    title: "显示"
    maxWidth: 720
    fallbackRoute: "/settings"

    DisplaysSettingsPageModel { id: displays; context: SettingsContext }

    SettingsSectionLabel { text: "Text Editor" }
    Rectangle {
        objectName: "editorPreview"
        width: parent.width
        height: 300
        radius: 12
        clip: true
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.4)
        ThemedMonacoEditor {
            objectName: "editorPreviewView"
            anchors.fill: parent
            anchors.margins: 1
            initialText: displays.previewSample
            language: "java"
            readOnly: true
            interactive: false
            showStatusBar: false
        }
    }
    DisplaySettingRow {
        icon: "palette"
        label: "Color Theme"
        AppSelect {
            objectName: "editorThemeSelect"
            width: 180
            height: 48
            options: displays.themeOptions
            value: displays.editorTheme
            fallbackLabel: displays.editorThemeLabel
            onActivated: (value) => displays.setEditorTheme(value)
        }
    }
    DisplaySettingRow {
        icon: "text_fields"
        label: "Font Family"
        AppSelect {
            objectName: "editorFontSelect"
            width: 180
            height: 48
            options: displays.fontOptions
            value: displays.editorFont
            fallbackLabel: displays.editorFontLabel
            onActivated: (value) => displays.setEditorFont(value)
        }
    }
    DisplaySettingRow {
        icon: "format_size"
        label: "Font Size"
        AppSelect {
            objectName: "editorFontSizeSelect"
            width: 100
            height: 48
            options: displays.fontSizeOptions
            value: displays.editorFontSize
            fallbackLabel: String(displays.editorFontSize)
            onActivated: (value) => displays.setEditorFontSize(value)
        }
    }
    DisplaySettingRow {
        icon: "merge_type"
        label: "Font Ligatures"
        Switch { objectName: "ligaturesSwitch"; checked: displays.fontLigatures; onToggled: displays.setFontLigatures(checked) }
    }
    DisplaySettingRow {
        icon: "tab_unselected"
        label: "Enable Preview"
        Switch { objectName: "enablePreviewSwitch"; checked: displays.enablePreview; onToggled: displays.setEnablePreview(checked) }
    }
    SettingsSectionLabel { text: "Breadcrumbs" }
    DisplaySettingRow {
        icon: "chevron_right"
        label: "Show Breadcrumbs"
        Switch { objectName: "breadcrumbsSwitch"; checked: displays.breadcrumbsEnabled; onToggled: displays.setBreadcrumbsEnabled(checked) }
    }
    DisplaySettingRow {
        icon: "account_tree"
        label: "File Path"
        AppSelect {
            objectName: "breadcrumbsFilePathSelect"
            width: 160
            height: 32
            options: displays.filePathOptions
            value: displays.breadcrumbsFilePath
            onActivated: (value) => displays.setBreadcrumbsFilePath(value)
        }
    }
    DisplaySettingRow {
        icon: "insert_drive_file"
        label: "Icons"
        Switch { objectName: "breadcrumbsIconsSwitch"; checked: displays.breadcrumbsIcons; onToggled: displays.setBreadcrumbsIcons(checked) }
    }
    DisplaySettingRow {
        icon: "swap_horiz"
        label: "Show Editor Type"
        Switch { objectName: "breadcrumbsEditorTypeSwitch"; checked: displays.breadcrumbsShowEditorType; onToggled: displays.setBreadcrumbsShowEditorType(checked) }
    }
}
