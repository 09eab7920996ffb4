// The dialogs of the connection screens over a dimmed page: why a line may
// not be used, the disconnect question, the failed start, and the user guide.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Item {
    id: layer
    objectName: "lineDialogLayer"
    visible: LineDialogs.dialog !== ""

    // title, headline, body, notes, buttons ([text, icon, filled]), width
    readonly property var content: ({
        "monthlyTrafficUsed": { "headline": Lang.t.quota_month_used, "body": Lang.t.quota_buy_data_body,
                                "buttons": [[Lang.t.quota_buy_now, "cart", true], [Lang.t.quota_cancel, "", false]] },
        "vipExpired": { "headline": Lang.t.quota_vip_expired, "body": Lang.t.quota_buy_vip_body,
                        "buttons": [[Lang.t.quota_buy_now, "cart", true], [Lang.t.quota_cancel, "", false]] },
        "trafficUsed": { "headline": Lang.t.quota_traffic_used, "body": Lang.t.quota_buy_vip_body,
                         "buttons": [[Lang.t.quota_buy_now, "cart", true], [Lang.t.quota_cancel, "", false]] },
        "vipExpiredInvite": { "headline": Lang.t.quota_vip_expired, "body": Lang.t.quota_invite_body,
                              "buttons": [[Lang.t.quota_buy_now, "cart", true], [Lang.t.quota_go_share, "share", true]] },
        "specialLineRepair": { "body": Lang.t.quota_special_repair,
                               "buttons": [[Lang.t.i_know, "", false]] },
        "specialLineExpired": { "headline": Lang.t.quota_special_expired, "body": Lang.t.quota_special_expired_body,
                                "buttons": [[Lang.t.i_know, "", false]] },
        "disconnectConfirm": { "title": Lang.t.notify_title, "text": Lang.t.connect_disconnect_question,
                               "buttons": [[Lang.t.connect_keep, "", false], [Lang.t.connect_disconnect, "", true]] },
        "startFailed": { "title": Lang.t.connect_start_failed, "text": Lang.t.connect_start_failed_text,
                         "lines": 3, "width": 300, "buttons": [[Lang.t.i_know, "", true]] },
        "userGuideDesktop": { "title": Lang.t.guide_title,
                              "notes": [Lang.t.guide_anonymous, Lang.t.guide_news, Lang.t.guide_blacklist,
                                        Lang.t.guide_new_users],
                              "buttons": [[Lang.t.i_know, "", true]] },
        "userGuidePhone": { "title": Lang.t.guide_title,
                            "notes": [Lang.t.guide_news, Lang.t.guide_blacklist, Lang.t.guide_new_users],
                            "buttons": [[Lang.t.i_know, "", true]] }
    })
    readonly property var current: content[LineDialogs.dialog] || ({ "buttons": [] })

    Rectangle {
        anchors.fill: parent
        color: "#80101828"
        MouseArea {
            objectName: "lineDialogOutside"
            anchors.fill: parent
            onClicked: LineDialogs.outsideTapped()
        }
    }

    Rectangle {
        objectName: "lineDialogCard"
        anchors.centerIn: parent
        width: layer.current.width ? layer.current.width + 56 : Math.min(layer.width - 64, 460)
        height: column.implicitHeight + 52
        radius: 16
        color: "white"
        MouseArea {  // taps on the card stay on it
            objectName: "lineDialogCardArea"
            anchors.fill: parent
        }
        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 26
            spacing: 12
            Label {
                objectName: "lineDialogTitle"
                visible: !!layer.current.title
                text: layer.current.title || ""
                font.pixelSize: 19
                font.bold: true
                color: "#1D2433"
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                objectName: "lineDialogHeadline"
                visible: !!layer.current.headline
                text: " " + (layer.current.headline || "")
                font.pixelSize: 17
                font.bold: true
                color: "#1D2433"
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                objectName: "lineDialogBody"
                visible: !!layer.current.body
                text: " " + (layer.current.body || "")
                font.pixelSize: 14
                color: "#8A93A6"
                wrapMode: Text.Wrap
                lineHeight: 1.3
                Layout.fillWidth: true
            }
            Label {
                objectName: "lineDialogText"
                visible: !!layer.current.text
                text: layer.current.text || ""
                font.pixelSize: 14
                color: "#4A5263"
                wrapMode: Text.Wrap
                lineHeight: 1.3
                maximumLineCount: layer.current.lines || 100
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            ColumnLayout {
                objectName: "lineDialogNotes"
                visible: !!layer.current.notes
                spacing: 5
                Layout.fillWidth: true
                Repeater {
                    model: layer.current.notes || []
                    Label {
                        required property string modelData
                        required property int index
                        objectName: "lineDialogNote_" + index
                        text: modelData
                        wrapMode: Text.Wrap
                        font.pixelSize: 14
                        lineHeight: 1.25
                        color: "#4A5263"
                        Layout.fillWidth: true
                    }
                }
            }
            RowLayout {
                id: buttonRow
                readonly property int count: (layer.current.buttons || []).length
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 12
                Item { Layout.fillWidth: true; visible: buttonRow.count === 1 }
                Repeater {
                    model: layer.current.buttons || []
                    Button {
                        id: button
                        required property var modelData
                        required property int index
                        objectName: "lineDialogButton_" + index
                        Layout.fillWidth: buttonRow.count > 1
                        Layout.preferredWidth: buttonRow.count > 1 ? -1 : 180
                        implicitHeight: 42
                        onClicked: LineDialogs.pressButton(index)
                        contentItem: Item {
                          implicitWidth: buttonContent.implicitWidth
                          implicitHeight: buttonContent.implicitHeight
                          Row {
                            id: buttonContent
                            anchors.centerIn: parent
                            spacing: 6
                            LineIcon {
                                visible: button.modelData[1] !== ""
                                name: button.modelData[1]
                                color: button.modelData[2] ? "white" : "#2F6BFF"
                                width: 18
                                height: 18
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Label {
                                text: button.modelData[0]
                                font.pixelSize: 15
                                font.bold: true
                                color: button.modelData[2] ? "white" : "#2F6BFF"
                                anchors.verticalCenter: parent.verticalCenter
                            }
                          }
                        }
                        background: Rectangle {
                            radius: height / 2
                            color: button.modelData[2] ? (button.down ? "#2456D6" : "#2F6BFF")
                                                       : (button.down ? "#E8EEFF" : "transparent")
                        }
                    }
                }
                Item { Layout.fillWidth: true; visible: buttonRow.count === 1 }
            }
        }
    }
}
