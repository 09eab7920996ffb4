// One work order: its header, the conversation with support (pull down to
// reload), and while it is open the reply field and the close button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_WorkOrderDetailPage"
    background: Rectangle { color: "#F4F6FB" }

    WorkOrderDetailModel {
        id: order
        objectName: "workOrderDetailModel"
    }
    Component.onCompleted: order.start(entry.location || "")
    readonly property bool zh: Lang.isChinese
    // Texts follow the language.
    readonly property var head: (zh, { "time": order.timeText, "number": order.numberText,
                                          "issue": order.issueText, "status": order.statusText })

    PageFrame {
        anchors.fill: parent
        // The menu keeps the list entry marked.
        routePath: "/work_order_list"
        header: Component {
            AppHeader {
                leading: Component {
                    ToolButton {
                        objectName: "workOrderDetailBack"
                        onClicked: order.back()
                        contentItem: Icon { name: "back"; color: "white" }
                        background: Item {}
                    }
                }
                HomeHeaderButton {
                    objectName: "workOrderDetailRefresh"
                    text: Lang.t.home_refresh
                    iconName: "refresh"
                    onClicked: order.reloadMessages()
                }
            }
        }
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: headerRow.implicitHeight + 24
                color: "white"
                RowLayout {
                    id: headerRow
                    anchors.fill: parent
                    anchors.margins: 12
                    anchors.leftMargin: 20
                    anchors.rightMargin: 20
                    spacing: 16
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label { objectName: "workOrderDetailTime"; text: page.head.time; textFormat: Text.PlainText; Layout.fillWidth: true; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; color: "#5B6475"; font.pixelSize: 13 }
                        Label { objectName: "workOrderDetailNumber"; text: page.head.number; textFormat: Text.PlainText; color: "#5B6475"; font.pixelSize: 13 }
                        Label { objectName: "workOrderDetailIssue"; text: page.head.issue; textFormat: Text.PlainText; Layout.fillWidth: true; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; color: "#1D2433"; font.pixelSize: 15; font.bold: true }
                    }
                    ColumnLayout {
                        spacing: 4
                        Layout.alignment: Qt.AlignTop
                        Label { objectName: "workOrderDetailStatus"; text: page.head.status; textFormat: Text.PlainText; color: "#2F6BFF"; font.pixelSize: 14; font.bold: true; Layout.alignment: Qt.AlignRight }
                        ToolButton {
                            objectName: "workOrderClose"
                            visible: !order.closed
                            Layout.alignment: Qt.AlignRight
                            onClicked: order.closeOrder()
                            contentItem: Row {
                                spacing: 4
                                LineIcon { name: "close"; color: "#E5484D"; width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter }
                                Label { text: Lang.t.wo_close; color: "#E5484D"; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
                            }
                            background: Item {}
                        }
                    }
                }
            }
            ListView {
                id: messages
                objectName: "workOrderMessages"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 16
                spacing: 14
                clip: true
                model: order.messages
                // Pulled down past the top: the messages load again.
                onDragEnded: if (contentY < -60) order.reloadMessages()
                delegate: MessageBubble {
                    required property var modelData
                    required property int index
                    objectName: "workOrderMessage_" + index
                    width: ListView.view.width
                    time: modelData.time
                    content: modelData.content
                    mine: modelData.mine
                }
            }
            Rectangle {
                objectName: "workOrderReplyBar"
                visible: !order.closed
                Layout.fillWidth: true
                implicitHeight: replyColumn.implicitHeight + 20
                color: "white"
                ColumnLayout {
                    id: replyColumn
                    anchors.fill: parent
                    anchors.margins: 10
                    anchors.leftMargin: 20
                    anchors.rightMargin: 20
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Rectangle {
                            Layout.fillWidth: true
                            // Two to five lines high.
                            Layout.preferredHeight: Math.max(2, Math.min(5, reply.lineCount)) * 20 + 16
                            radius: 10
                            border.color: reply.activeFocus ? "#2F6BFF" : "#D5DAE5"
                            TextArea {
                                id: reply
                                objectName: "workOrderReply"
                                anchors.fill: parent
                                wrapMode: TextEdit.Wrap
                                text: order.replyText
                                background: Item {}
                                onTextChanged: if (text !== order.replyText) {
                                    order.replyText = text
                                    if (text !== order.replyText) text = order.replyText
                                }
                                Keys.onReturnPressed: (event) => {
                                    if (event.modifiers & Qt.ShiftModifier) { event.accepted = false; return }
                                    order.send()
                                }
                            }
                        }
                        RoundButton {
                            objectName: "workOrderSend"
                            enabled: order.sendEnabled
                            implicitWidth: 44
                            implicitHeight: 44
                            onClicked: order.send()
                            contentItem: LineIcon { name: "send"; color: "white"; width: 20; height: 20 }
                            background: Rectangle { radius: 22; color: parent.enabled ? "#2F6BFF" : "#9DB5F5" }
                        }
                    }
                    Label {
                        objectName: "workOrderReplyCounter"
                        text: order.replyText.length + "/600"
                        color: "#8A93A6"
                        font.pixelSize: 12
                    }
                }
            }
        }
    }
}
