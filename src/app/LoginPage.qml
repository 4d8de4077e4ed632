import QtQuick
import QtQuick.Controls
import Tolvane

// The sign-in page: the QR login first, an e-mail form to sign in or create an account on
// request. It never navigates: when the session arrives the router replaces it.
Rectangle {
    id: page
    objectName: "loginPage"
    color: Theme.page

    LoginPageModel {
        id: form
        objectName: "loginForm"
        auth: AuthController
    }
    readonly property var auth: AuthController
    readonly property var model: form

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, content.implicitHeight + 4 * Theme.padding)
        clip: true

        Column {
            id: content
            width: Math.min(340, page.width - 2 * Theme.padding)
            x: (page.width - width) / 2
            y: Math.max(2 * Theme.padding, (page.height - implicitHeight) / 2)
            spacing: Theme.padding

            // The application icon.
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 48
                height: 48
                radius: Theme.radius
                color: Theme.primary
                Text {
                    anchors.centerIn: parent
                    text: "T"
                    color: Theme.onAccent
                    font.family: Theme.titleFont
                    font.pixelSize: 26
                    font.weight: Font.Bold
                }
            }

            Loader {
                objectName: "qrPart"
                width: parent.width
                active: form.qrMode
                visible: active
                sourceComponent: Column {
                    spacing: Theme.padding
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "扫码登录 TolvaneEngine"
                        font.family: Theme.titleFont
                        font.pixelSize: Theme.titleSize
                        font.weight: Font.DemiBold
                        color: Theme.text
                    }
                    QrLoginView {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 200
                        height: 200
                    }
                }
            }

            Loader {
                objectName: "formPart"
                width: parent.width
                active: !form.qrMode
                visible: active
                sourceComponent: emailForm
            }

            LinkButton {
                objectName: "switchLoginMode"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "切换登录方式"
                onClicked: form.toggleQrMode()
            }
        }
    }

    Component {
        id: emailForm
        Column {
            spacing: Theme.gap

            Text { text: "邮箱"; color: Theme.secondaryText; font.pixelSize: Theme.smallSize }
            TextField {
                id: emailField
                objectName: "emailField"
                width: parent.width
                placeholderText: "name@example.com"
                text: form.email
                enabled: !page.auth.isBusy
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                leftPadding: 32
                Text { x: 10; anchors.verticalCenter: parent.verticalCenter; text: "\u2709"; color: Theme.mutedText }
                onTextEdited: form.email = text
                onAccepted: (form.signUpMode ? usernameField : passwordField).forceActiveFocus()
            }
            FieldError { text: form.emailError }

            Text { visible: form.signUpMode; text: "用户名"; color: Theme.secondaryText; font.pixelSize: Theme.smallSize }
            TextField {
                id: usernameField
                objectName: "usernameField"
                visible: form.signUpMode
                width: parent.width
                placeholderText: "your_name"
                text: form.username
                enabled: !page.auth.isBusy
                inputMethodHints: Qt.ImhNoAutoUppercase
                leftPadding: 32
                Text { x: 10; anchors.verticalCenter: parent.verticalCenter; text: "@"; color: Theme.mutedText }
                onTextEdited: form.username = text
                onAccepted: passwordField.forceActiveFocus()
            }
            Text {
                visible: form.signUpMode && form.usernameError === ""
                text: "3-30 位，仅小写字母 / 数字 / 下划线"
                color: Theme.mutedText
                font.pixelSize: Theme.smallSize - 1
            }
            FieldError { visible: form.signUpMode && text !== ""; text: form.usernameError }

            Text { text: "密码"; color: Theme.secondaryText; font.pixelSize: Theme.smallSize }
            TextField {
                id: passwordField
                objectName: "passwordField"
                width: parent.width
                placeholderText: form.signUpMode ? "至少 6 位" : "请输入密码"
                text: form.password
                enabled: !page.auth.isBusy
                echoMode: form.obscurePassword ? TextInput.Password : TextInput.Normal
                passwordCharacter: "\u2022"
                leftPadding: 32
                rightPadding: 44
                Text { x: 10; anchors.verticalCenter: parent.verticalCenter; text: "\u25c8"; color: Theme.mutedText }
                onTextEdited: form.password = text
                onAccepted: form.submit()
                AppToolButton {
                    objectName: "obscureToggle"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    // An open eye while masked, a crossed one while visible.
                    text: form.obscurePassword ? "\u25c9" : "\u2298"
                    onClicked: form.toggleObscurePassword()
                }
            }
            FieldError { text: form.passwordError }

            Rectangle {
                objectName: "authErrorBox"
                visible: page.auth.hasError
                width: parent.width
                height: errorText.implicitHeight + 2 * Theme.gap
                radius: Theme.gap
                color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.08)
                Text {
                    x: Theme.gap
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u26a0"
                    color: Theme.error
                }
                Text {
                    id: errorText
                    objectName: "authErrorText"
                    x: Theme.gap + 22
                    width: parent.width - x - Theme.gap
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.auth.error
                    wrapMode: Text.Wrap
                    color: Theme.error
                    font.pixelSize: Theme.smallSize
                }
            }

            Row {
                visible: form.signUpMode
                spacing: Theme.unit
                CheckBox {
                    objectName: "consentBox"
                    checked: form.consentGiven
                    onToggled: form.consentGiven = checked
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.StyledText
                    text: "我已阅读并同意" + "<a href=\"terms\">《用户协议》</a>" + " 和 " + "<a href=\"privacy\">《隐私政策》</a>"
                    linkColor: Theme.primary
                    color: Theme.secondaryText
                    font.pixelSize: Theme.smallSize
                    onLinkActivated: (link) => form.openLegalDoc(link)
                }
            }

            FilledButton {
                objectName: "submitButton"
                width: parent.width
                text: page.auth.isBusy ? "" : (form.signUpMode ? "创建账号" : "登录")
                enabled: !page.auth.isBusy
                onClicked: form.submit()
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 22
                    height: 22
                    running: page.auth.isBusy
                    visible: running
                }
            }

            LinkButton {
                objectName: "signUpModeLink"
                anchors.horizontalCenter: parent.horizontalCenter
                enabled: !page.auth.isBusy
                text: form.signUpMode ? "已有账号？去登录" : "还没有账号？去注册"
                onClicked: form.toggleSignUpMode()
            }
        }
    }

    component FieldError: Text {
        visible: text !== ""
        color: Theme.error
        font.pixelSize: Theme.smallSize - 1
    }
}
