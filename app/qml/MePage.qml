// The account tab of the phone home frame: the account header, the shortcut
// row, and the services, account and information cards.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Rectangle {
    id: me
    objectName: "mePage"
    color: "#F2F3F7"
    readonly property var header: (AccountView.revision, AccountView.meHeader())

    // The drawn sign standing in for each entry's image.
    function iconFor(image) {
        return ({ me_vip: "vip", me_coupon: "coupon", me_issue: "help", me_agent: "agent",
                  me_invite_friend: "invite", me_profit_record: "gift", me_issue_feedback: "ticket",
                  me_bind_account: "mail", me_change_pw: "lock", me_nike_name: "person", me_exit: "exit",
                  me_version: "version", me_agreement: "doc", me_privacy: "shield", me_about_us: "info" })[image] || "info"
    }
    function toneColor(tone) {
        return tone === "red" ? "#FF9C9C" : tone === "accent" ? "#2F6BFF" : "white"
    }

    component MeCard: Rectangle {
        id: card
        property string section: ""
        readonly property var entries: (AccountView.revision, AccountView.meCard(section))
        Layout.fillWidth: true
        implicitHeight: lines.implicitHeight
        radius: 14
        color: "white"
        visible: entries.length > 0
        ColumnLayout {
            id: lines
            width: parent.width
            spacing: 0
            Repeater {
                model: card.entries
                delegate: ColumnLayout {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 0
                    Rectangle {
                        visible: index > 0
                        Layout.fillWidth: true
                        Layout.leftMargin: 52
                        height: 1
                        color: "#EEF0F4"
                    }
                    ItemDelegate {
                        objectName: "me_" + modelData.title
                        Layout.fillWidth: true
                        implicitHeight: 52
                        leftPadding: 18
                        rightPadding: 14
                        onClicked: AccountView.meTapped(modelData.route, modelData.action)
                        background: Rectangle { color: parent.down ? "#F2F4F8" : "transparent"; radius: 14 }
                        contentItem: RowLayout {
                            spacing: 14
                            Icon {
                                name: me.iconFor(modelData.image)
                                color: "#2F6BFF"
                                Layout.preferredWidth: 22
                                Layout.preferredHeight: 22
                            }
                            Label {
                                text: Lang.t[modelData.title]
                                font.pixelSize: 15
                                color: "#1D2433"
                            }
                            Label {
                                objectName: "me_extra_" + modelData.title
                                visible: modelData.extra !== ""
                                text: modelData.extra
                                textFormat: Text.PlainText
                                font.pixelSize: 15
                                color: "#2F6BFF"
                            }
                            Item { Layout.fillWidth: true }
                            Icon {
                                name: "arrow"
                                color: "#A6ADBB"
                                Layout.preferredWidth: 16
                                Layout.preferredHeight: 16
                            }
                        }
                    }
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "meHeader"
            Layout.fillWidth: true
            implicitHeight: headerLines.implicitHeight + 64
            color: "#2F6BFF"
            // The wave along the band's lower edge.
            Canvas {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 28
                onWidthChanged: requestPaint()
                onPaint: {
                    var ctx = getContext("2d")
                    ctx.reset()
                    ctx.fillStyle = "#F2F3F7"
                    ctx.beginPath()
                    ctx.moveTo(0, height)
                    ctx.bezierCurveTo(width * 0.3, 0, width * 0.6, height * 1.2, width, height * 0.2)
                    ctx.lineTo(width, height)
                    ctx.closePath()
                    ctx.fill()
                }
            }
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 20
                spacing: 16
                Rectangle {
                    Layout.preferredWidth: 64
                    Layout.preferredHeight: 64
                    Layout.alignment: Qt.AlignTop
                    radius: 32
                    color: "#FFFFFF"
                    Icon { anchors.centerIn: parent; name: "person"; color: "#2F6BFF"; width: 34; height: 34 }
                }
                ColumnLayout {
                    id: headerLines
                    Layout.fillWidth: true
                    spacing: 4
                    Repeater {
                        model: me.header
                        delegate: ToneLine {
                            required property var modelData
                            required property int index
                            objectName: "meHeaderLine" + index
                            Layout.fillWidth: true
                            segments: modelData
                            toneColor: me.toneColor
                            font.pixelSize: index === 0 ? 19 : 13
                            font.bold: index === 0
                            maximumLineCount: 2
                            // An empty line stands for the gap of roles without membership.
                            Layout.preferredHeight: modelData.length === 0 ? 10 : implicitHeight
                        }
                    }
                }
            }
        }

        RowLayout {
            objectName: "meShortcuts"
            Layout.fillWidth: true
            Layout.margins: 14
            spacing: 10
            Repeater {
                model: (AccountView.revision, AccountView.meCard("shortcuts"))
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "me_" + modelData.title
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: 84
                    onClicked: AccountView.meTapped(modelData.route, modelData.action)
                    background: Rectangle { radius: 14; color: parent.down ? "#EEF1F7" : "white" }
                    contentItem: ColumnLayout {
                        spacing: 6
                        Icon {
                            name: me.iconFor(modelData.image)
                            color: "#2F6BFF"
                            Layout.alignment: Qt.AlignHCenter
                            Layout.preferredWidth: 28
                            Layout.preferredHeight: 28
                        }
                        Label {
                            text: Lang.t[modelData.title]
                            font.pixelSize: 13
                            color: "#1D2433"
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }

        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: cards.implicitHeight + 28
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: cards
                x: 14
                width: parent.width - 28
                spacing: 14
                MeCard { objectName: "meServices"; section: "services" }
                MeCard { objectName: "meAccount"; section: "account" }
                MeCard { objectName: "meInformation"; section: "information" }
            }
        }
    }
}
