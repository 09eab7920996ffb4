// Sign-in with e-mail address and password.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_LoginPage"
    background: Rectangle { color: "#F4F6FB" }

    LoginPageModel {
        id: model
        objectName: "loginModel"
    }

    header: TopBar {
        objectName: "loginTopBar"
        title: Lang.t.login_title
        onBackClicked: model.back()
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 64
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(page.width - 48, 640)
            x: (page.width - width) / 2
            y: 40
            spacing: 24

            Rectangle {
                objectName: "loginCard"
                Layout.fillWidth: true
                implicitHeight: form.implicitHeight + 64
                radius: 14
                color: "white"
                border.color: "#E6E9F0"
                Rectangle {  // a soft lift under the card
                    z: -1
                    anchors.fill: parent
                    anchors.topMargin: 4
                    anchors.leftMargin: 2
                    anchors.rightMargin: -2
                    anchors.bottomMargin: -4
                    radius: 14
                    color: "#14213D"
                    opacity: 0.05
                }
                ColumnLayout {
                    id: form
                    anchors.fill: parent
                    anchors.margins: 32
                    spacing: 22
                    FormField {
                        objectName: "loginEmail"
                        Layout.fillWidth: true
                        label: Lang.t.email
                        iconName: "mail"
                        text: model.email
                        field.onTextEdited: model.email = field.text
                    }
                    FormField {
                        objectName: "loginPassword"
                        Layout.fillWidth: true
                        label: Lang.t.password
                        hint: Lang.t.password_hint
                        iconName: "lock"
                        masked: true
                        text: model.password
                        field.onTextEdited: model.password = field.text
                    }
                    PrimaryButton {
                        objectName: "loginButton"
                        Layout.fillWidth: true
                        Layout.topMargin: 10
                        text: Lang.t.login_title
                        enabled: model.loginEnabled
                        onClicked: model.submitLogin()
                    }
                }
            }
        }
    }
}
