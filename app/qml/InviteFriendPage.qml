// The invitation page: the user's own code with the copy button, and the
// rules of the invitation.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_InviteFriendPage"
    background: Rectangle { color: "#F4F6FB" }
    readonly property string code: (InfoPages.revision, InfoPages.inviteCode())

    PageFrame {
        anchors.fill: parent
        routePath: "/invite_friend_page"
        header: Component { AppHeader {} }
        Flickable {
            id: flick
            anchors.fill: parent
            contentHeight: column.implicitHeight + 48
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: column
                width: Math.min(flick.width - 40, 720)
                x: (flick.width - width) / 2
                y: 24
                spacing: 18
                Rectangle {
                    objectName: "inviteCard"
                    Layout.fillWidth: true
                    implicitHeight: codeColumn.implicitHeight + 48
                    radius: 16
                    color: "white"
                    border.color: "#E6E9F0"
                    ColumnLayout {
                        id: codeColumn
                        anchors.fill: parent
                        anchors.margins: 24
                        spacing: 16
                        Label {
                            text: Lang.t.invite_title
                            font.pixelSize: 17
                            font.bold: true
                            color: "#1D2433"
                        }
                        Label {
                            objectName: "inviteCode"
                            Layout.alignment: Qt.AlignHCenter
                            text: page.code
                            textFormat: Text.PlainText
                            font.pixelSize: 36
                            font.bold: true
                            font.letterSpacing: 4
                            color: "#2F6BFF"
                        }
                        PrimaryButton {
                            objectName: "inviteCopyButton"
                            Layout.alignment: Qt.AlignHCenter
                            Layout.preferredWidth: Math.min(page.width - 60, codeColumn.width)
                            Layout.preferredHeight: 48
                            text: Lang.t.invite_copy
                            onClicked: InfoPages.copyInvitation()
                        }
                    }
                }
                Rectangle {
                    objectName: "inviteRulesCard"
                    Layout.fillWidth: true
                    implicitHeight: rules.implicitHeight + 40
                    radius: 16
                    color: "white"
                    border.color: "#E6E9F0"
                    Label {
                        id: rules
                        objectName: "inviteRules"
                        anchors.fill: parent
                        anchors.margins: 20
                        text: Lang.t.invite_rules
                        wrapMode: Text.Wrap
                        color: "#5B6475"
                        font.pixelSize: 14
                        lineHeight: 1.4
                    }
                }
            }
        }
    }
}
