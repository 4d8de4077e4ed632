import QtQuick
import QtQuick.Controls
import Tolvane

// One endpoint block of the custom model editor: protocol, base URL, API key (masked), model.
Column {
    id: block
    property var editor
    property string endpoint: "chat"   // "chat" or "vision"
    property string caption: ""
    readonly property var fields: endpoint === "vision" ? editor.vision : editor.chat
    width: parent ? parent.width : implicitWidth
    spacing: 6

    function errorFor(field) {
        const e = editor.errors[endpoint + "." + field]
        return e === undefined ? "" : e
    }

    Text { text: block.caption; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.text }
    ComboBox {
        objectName: block.endpoint + "Protocol"
        width: parent.width
        height: 44
        textRole: "label"
        valueRole: "value"
        model: [{ "value": "openai_compat", "label": "OpenAI 兼容" }, { "value": "varavavav", "label": "Varavavav（Zazova）" }]
        currentIndex: block.fields.protocol === "varavavav" ? 1 : 0
        onActivated: block.editor.setField(block.endpoint, "protocol", currentValue)
    }
    EditorTextField {
        objectName: block.endpoint + "BaseUrl"
        label: "接口地址（Base URL）"
        placeholder: "https://api.example.com/v1"
        text: block.fields.baseUrl
        error: block.errorFor("baseUrl")
        onEdited: (value) => block.editor.setField(block.endpoint, "baseUrl", value)
    }
    EditorTextField {
        objectName: block.endpoint + "Key"
        label: "API 密钥"
        masked: true
        text: block.fields.key
        error: block.errorFor("key")
        onEdited: (value) => block.editor.setField(block.endpoint, "key", value)
    }
    EditorTextField {
        objectName: block.endpoint + "Model"
        label: "模型 ID"
        placeholder: "gpt-4o-mini / deepseek-v4-pro / ..."
        text: block.fields.model
        error: block.errorFor("model")
        onEdited: (value) => block.editor.setField(block.endpoint, "model", value)
    }
}
