import QtQuick
import QtQuick.Controls
import Tolvane

// The sign-in page's frame; its form is filled in with the sign-in flow.
Rectangle {
    objectName: "loginPage"
    color: Theme.page
    Column {
        anchors.centerIn: parent
        width: Math.min(360, parent.width - 2 * Theme.padding)
        spacing: Theme.padding
        Text {
            text: "TolvaneEngine"
            font.family: Theme.titleFont
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
            color: Theme.text
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text { text: "邮箱"; color: Theme.secondaryText }
        TextField { width: parent.width; placeholderText: "email"; enabled: false }
        Text { text: "密码"; color: Theme.secondaryText }
        TextField { width: parent.width; placeholderText: "请输入密码"; echoMode: TextInput.Password; enabled: false }
        FilledButton { width: parent.width; text: "登录"; enabled: false }
    }
}
