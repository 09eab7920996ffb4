// The first page of every run: the title while the rule files are prepared
// and the stored token signs in; the sign-in choices when there is none.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_WelcomePage"
    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#FFFFFF" }
            GradientStop { position: 1.0; color: "#EAF0FF" }
        }
    }

    WelcomePageModel {
        id: model
        objectName: "welcomeModel"
    }
    Component.onCompleted: model.start()

    // The network dialogs keep the typed address for as long as this page.
    NetworkDialogsModel {
        id: netDialogs
        objectName: "networkDialogsModel"
    }
    Connections {
        target: model
        function onNetworkErrorDialogRequested() { netDialogs.showNetworkErrorDialog() }
    }
    NetworkDialogLayer {
        anchors.fill: parent
        z: 5
        model: netDialogs
    }
    // Signed in, but the service did not come up: a tap anywhere on the page
    // (its notice included, which lets taps through) sets it up once more.
    MouseArea {
        objectName: "welcomeRetryArea"
        anchors.fill: parent
        z: 4
        enabled: model.setupFailed
        onClicked: model.retrySetup()
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        spacing: 0

        ColumnLayout {
            objectName: "welcomeHeader"
            Layout.alignment: Qt.AlignHCenter
            spacing: 14
            Label {
                objectName: "welcomeTitle"
                Layout.alignment: Qt.AlignHCenter
                text: Lang.t.welcome_title
                font.pixelSize: 44
                font.bold: true
                font.letterSpacing: 2
                color: "#1D2433"
            }
            Image {
                objectName: "welcomeEarth"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 240
                Layout.preferredHeight: 240
                source: "qrc:/assets/images/wel_earth.png"
                fillMode: Image.PreserveAspectFit
                // Not kept in the process-wide image cache: it shows on one page only.
                cache: false
                smooth: true
                MouseArea {
                    objectName: "welcomeEarthArea"
                    anchors.fill: parent
                    onClicked: model.earthTapped()
                }
            }
            Label {
                objectName: "welcomeSlogan"
                Layout.alignment: Qt.AlignHCenter
                text: Lang.t.welcome_slogan
                font.pixelSize: 18
                font.italic: true
                font.letterSpacing: 3
                color: "#5B6475"
            }
        }

        ColumnLayout {
            objectName: "welcomeButtons"
            visible: model.buttonsShown
            Layout.fillWidth: true
            Layout.topMargin: 40
            spacing: 22
            RowLayout {
                Layout.fillWidth: true
                spacing: 20
                PrimaryButton {
                    objectName: "welcomeLoginButton"
                    Layout.fillWidth: true
                    text: Lang.t.account_login
                    onClicked: model.openLogin()
                }
                PrimaryButton {
                    objectName: "welcomeRegisterButton"
                    Layout.fillWidth: true
                    outlined: true
                    text: Lang.t.regist_account
                    onClicked: model.openRegister()
                }
            }
            Row {
                Layout.alignment: Qt.AlignHCenter
                spacing: 2
                Label {
                    objectName: "welcomeTryFirst"
                    text: Lang.t.try_first
                    color: "#5B6475"
                    font.pixelSize: 14
                }
                Label {
                    objectName: "welcomeVisitorLink"
                    text: "【 " + Lang.t.visitor_model + " 】"
                    color: visitorArea.containsMouse ? "#2456D6" : "#2F6BFF"
                    font.pixelSize: 14
                    font.bold: true
                    font.underline: visitorArea.containsMouse
                    MouseArea {
                        id: visitorArea
                        objectName: "welcomeVisitorArea"
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: model.startVisitorAccount()
                    }
                }
            }
        }
    }
}
