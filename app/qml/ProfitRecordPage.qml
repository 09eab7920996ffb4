// The purchase records: one card per order, newest as the backend lists them.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_ProfitRecordPage"
    background: Rectangle { color: "#F4F6FB" }

    PurchaseRecordModel {
        id: records
        objectName: "purchaseRecordModel"
    }
    Component.onCompleted: records.start()
    readonly property var rows: (Lang.isChinese, records.rows)

    PageFrame {
        anchors.fill: parent
        routePath: "/profit_record_page"
        header: Component {
            AppHeader {
                HomeHeaderButton {
                    objectName: "recordRefresh"
                    text: Lang.t.home_refresh
                    iconName: "refresh"
                    onClicked: records.load()
                }
            }
        }
        Label {
            objectName: "recordEmpty"
            visible: page.rows.length === 0
            anchors.centerIn: parent
            text: Lang.t.record_none
            color: "#5B6475"
            font.pixelSize: 16
        }
        ListView {
            objectName: "recordList"
            visible: page.rows.length > 0
            anchors.fill: parent
            anchors.margins: 20
            clip: true
            model: page.rows
            delegate: Column {
                id: row
                required property var modelData
                required property int index
                objectName: "recordRow_" + index
                width: ListView.view.width
                spacing: 6
                topPadding: 12
                Label { objectName: "recordBuy_" + row.index; text: row.modelData.buy; textFormat: Text.PlainText; font.pixelSize: 15; font.bold: true; color: "#1D2433" }
                Label { objectName: "recordPrice_" + row.index; text: row.modelData.price; textFormat: Text.PlainText; font.pixelSize: 14; color: "#E5484D" }
                RowLayout {
                    width: parent.width
                    Label { objectName: "recordDate_" + row.index; text: row.modelData.date; textFormat: Text.PlainText; color: "#8A93A6"; font.pixelSize: 13; Layout.fillWidth: true }
                    Label { objectName: "recordOrder_" + row.index; text: row.modelData.order; textFormat: Text.PlainText; color: "#8A93A6"; font.pixelSize: 13 }
                }
                Rectangle { width: parent.width; height: 1; color: "#E6E9F0" }
            }
        }
    }
}
