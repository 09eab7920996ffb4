// The user's work orders: one card per work order as the backend lists
// them; a tap opens its conversation, and a work order closed there comes
// back closed without a new load.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_WorkOrderListPage"
    background: Rectangle { color: "#F4F6FB" }

    WorkOrderListModel {
        id: orders
        objectName: "workOrderListModel"
    }
    Component.onCompleted: orders.start()
    // Texts follow the language without a new load.
    readonly property var cards: (Lang.isChinese, orders.cards)

    PageFrame {
        anchors.fill: parent
        routePath: "/work_order_list"
        header: Component {
            AppHeader {
                HomeHeaderButton {
                    objectName: "workOrderRefresh"
                    text: Lang.t.home_refresh
                    iconName: "refresh"
                    onClicked: orders.reload()
                }
                HomeHeaderButton {
                    objectName: "workOrderNew"
                    text: Lang.t.wo_new_order
                    iconName: "plus"
                    onClicked: orders.newOrder()
                }
            }
        }
        ListView {
            objectName: "workOrderList"
            anchors.fill: parent
            anchors.margins: 20
            spacing: 14
            clip: true
            model: page.cards
            delegate: Rectangle {
                id: card
                required property var modelData
                required property int index
                objectName: "workOrderCard_" + index
                width: ListView.view.width
                implicitHeight: cardColumn.implicitHeight + 28
                radius: 14
                color: tap.pressed ? "#EEF3FF" : "white"
                border.color: "#E6E9F0"
                MouseArea {
                    id: tap
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: orders.open(card.index)
                }
                ColumnLayout {
                    id: cardColumn
                    anchors.left: parent.left
                    anchors.right: chevron.left
                    anchors.top: parent.top
                    anchors.margins: 14
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 16
                        Label { objectName: "workOrderTime_" + card.index; text: card.modelData.time; textFormat: Text.PlainText; color: "#8A93A6"; font.pixelSize: 13 }
                        Label { objectName: "workOrderNumber_" + card.index; text: card.modelData.number; textFormat: Text.PlainText; color: "#8A93A6"; font.pixelSize: 13; Layout.fillWidth: true }
                    }
                    Label {
                        objectName: "workOrderIssue_" + card.index
                        text: card.modelData.issue
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font.pixelSize: 15
                        font.bold: true
                        color: "#1D2433"
                    }
                    Label {
                        objectName: "workOrderDescribe_" + card.index
                        text: card.modelData.describe
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        color: "#5B6475"
                    }
                    Label {
                        objectName: "workOrderStatus_" + card.index
                        text: card.modelData.status
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        color: "#2F6BFF"
                    }
                }
                LineIcon {
                    id: chevron
                    name: "chevron"
                    color: "#8A93A6"
                    width: 20
                    height: 20
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
