import QtQuick
import QtQuick.Controls
import Tolvane

// Writes one care recipe in free text: the auxiliary model tidies it into the standard form,
// drafts a whole recipe for the tree's species, and reads it once more on every save; a saved
// recipe's detail page replaces the editor.
PageFrame {
    id: page
    objectName: "recipeEditorPage"
    property string kind: ""
    property string recipeId: ""
    property string treeId: ""
    title: editor.pageTitle

    RecipeEditorModel {
        id: editor
        context: OrchardContext
        kind: page.kind
        treeId: page.treeId
        recipeId: page.recipeId
        onSavedAt: location => Shell.router.replace(location)
    }

    component SectionLabel: Text { font.pixelSize: 12; font.weight: Font.DemiBold; color: OrchardTheme.slate }
    component FieldBox: Rectangle { width: parent.width; radius: 10; color: OrchardTheme.strip }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: form.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: form
            x: 20
            y: 16
            width: scroller.width - 40
            spacing: 8

            Button {
                objectName: "aiDraftButton"
                width: parent.width
                enabled: !editor.aiDrafting
                text: editor.aiDrafting ? "AI 生成中…" : "✨ 让 AI 帮我起草"
                contentItem: Text { text: parent.text; color: OrchardTheme.blue; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 14 }
                background: Rectangle { implicitHeight: 40; radius: 10; color: "transparent"; border.width: 1; border.color: OrchardTheme.blue }
                onClicked: editor.runAiDraft()
            }
            SectionLabel { text: "标题" }
            FieldBox {
                height: 40
                TextField {
                    objectName: "titleField"
                    anchors.fill: parent
                    background: null
                    placeholderText: "eg: 南方盆栽蓝莓酸性配土 v1"
                    text: editor.titleText
                    onTextEdited: editor.titleText = text
                }
            }
            SectionLabel { text: "简介（可选）" }
            FieldBox {
                height: 64
                TextArea {
                    objectName: "descriptionField"
                    anchors.fill: parent
                    background: null
                    wrapMode: TextArea.Wrap
                    placeholderText: "一句话讲讲这份方案的思路"
                    text: editor.descriptionText
                    onTextChanged: if (text !== editor.descriptionText) editor.descriptionText = text
                }
            }
            SectionLabel { text: editor.kindLabel + "内容" }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: OrchardTheme.grey
                text: "直接写就行——可以中文随便描述。点下面【整理为标准格式】会让 AI 帮你理顺；保存时也会自动整理一次。"
            }
            FieldBox {
                height: Math.max(10 * 20, Math.min(16 * 20, bodyField.implicitHeight)) + 8
                ScrollView {
                    anchors.fill: parent
                    TextArea {
                        id: bodyField
                        objectName: "bodyField"
                        background: null
                        wrapMode: TextArea.Wrap
                        font.pixelSize: 13
                        text: editor.body
                        onTextChanged: if (text !== editor.body) editor.body = text
                    }
                }
            }
            Button {
                objectName: "formatButton"
                width: parent.width
                enabled: !editor.formatting && !editor.saving && !editor.aiDrafting
                text: editor.formatting ? "整理中…" : "☰ 整理为标准格式"
                onClicked: editor.runFormat()
            }
            CheckBox {
                objectName: "anonymousBox"
                text: "匿名发布（默认显示昵称）"
                checked: editor.anonymous
                onToggled: editor.anonymous = checked
            }
            Text { objectName: "editorError"; visible: editor.errorText.length > 0; width: parent.width; wrapMode: Text.Wrap; text: editor.errorText; color: OrchardTheme.red; font.pixelSize: 12 }
            Row {
                width: parent.width
                spacing: 12
                Button {
                    objectName: "saveDraftButton"
                    width: (parent.width - 12) / 2
                    enabled: !editor.saving
                    text: "保存草稿"
                    onClicked: editor.save(false)
                }
                Button {
                    objectName: "savePublishButton"
                    width: (parent.width - 12) / 2
                    enabled: !editor.saving
                    text: editor.saving ? "…" : "保存并分享"
                    contentItem: Text { text: parent.text; color: OrchardTheme.white; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 14 }
                    background: Rectangle { implicitHeight: 40; radius: 10; color: parent.enabled ? OrchardTheme.green : OrchardTheme.lightGrey }
                    onClicked: editor.save(true)
                }
            }
        }
    }
}
