// The user's own special lines: where each is, its bandwidth and days left,
// the remark dialog and, from 30 days left, the renewal sheet.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_MySpecialLinePage"
    background: Rectangle { color: "#F4F6FB" }

    SpecialLinePageModel {
        id: lines
        objectName: "specialLineModel"
    }

    PageFrame {
        anchors.fill: parent
        routePath: "/my_special_line"
        header: Component {
            AppHeader {
                leading: Component {
                    ToolButton {
                        objectName: "specialBack"
                        onClicked: lines.back()
                        contentItem: Icon { name: "back"; color: "white" }
                        background: Item {}
                    }
                }
            }
        }
        Label {
            objectName: "specialEmpty"
            visible: lines.cards.length === 0
            anchors.centerIn: parent
            text: Lang.t.special_none
            font.pixelSize: 16
            color: "#5B6475"
        }
        ListView {
            objectName: "specialList"
            visible: lines.cards.length > 0
            anchors.fill: parent
            anchors.margins: 20
            spacing: 14
            clip: true
            model: lines.cards
            delegate: Rectangle {
                id: card
                required property var modelData
                required property int index
                objectName: "specialCard_" + index
                width: ListView.view.width
                implicitHeight: cardColumn.implicitHeight + 32
                radius: 14
                color: "white"
                border.color: "#E6E9F0"
                ColumnLayout {
                    id: cardColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 6
                    Row {
                        Label { objectName: "specialName_" + card.index; text: card.modelData.name; textFormat: Text.PlainText; font.pixelSize: 16; font.bold: true; color: "#1D2433" }
                        Label { text: card.modelData.package; textFormat: Text.PlainText; font.pixelSize: 14; color: "#5B6475" }
                        Label {
                            objectName: "specialRemark_" + card.index
                            text: "  [ " + Lang.t.special_change_remark + " ]"
                            color: "#2F6BFF"
                            font.pixelSize: 14
                            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: lines.openRemark(card.modelData.id) }
                        }
                    }
                    Label { objectName: "specialLocation_" + card.index; text: card.modelData.location; textFormat: Text.PlainText; color: "#5B6475"; font.pixelSize: 14 }
                    Label { objectName: "specialBandwidth_" + card.index; text: card.modelData.bandwidth; textFormat: Text.PlainText; color: "#5B6475"; font.pixelSize: 14 }
                    Label { objectName: "specialRemain_" + card.index; text: card.modelData.remain; textFormat: Text.PlainText; color: "#1D2433"; font.pixelSize: 14 }
                    PrimaryButton {
                        objectName: "specialRenew_" + card.index
                        visible: card.modelData.renewable
                        Layout.alignment: Qt.AlignRight
                        implicitHeight: 36
                        text: Lang.t.special_renewal
                        onClicked: lines.openRenew(card.modelData.id)
                    }
                }
            }
        }
    }

    Popup {
        objectName: "specialDialog"
        parent: Overlay.overlay
        modal: true
        visible: lines.dialog !== ""
        closePolicy: Popup.NoAutoClose
        width: Math.min(parent ? parent.width - 60 : 420, 440)
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 2 : 0
        padding: 22
        background: Rectangle { radius: 16; color: "white" }
        contentItem: ColumnLayout {
            spacing: 14
            Label {
                text: lines.dialog === "remark" ? Lang.t.remark_title : Lang.t.lines_special_title
                font.pixelSize: 18
                font.bold: true
                color: "#1D2433"
            }
            TextField {
                objectName: "specialRemarkField"
                visible: lines.dialog === "remark"
                Layout.fillWidth: true
                maximumLength: 12
                text: lines.remarkText
                onTextEdited: lines.remarkText = text
            }
            ColumnLayout {
                visible: lines.dialog === "renew"
                Layout.fillWidth: true
                Label { text: Lang.t.sheet_choose; color: "#5B6475" }
                SpinBox {
                    id: monthsField
                    objectName: "specialMonths"
                    from: 0
                    to: 99
                    editable: true
                    value: lines.months
                    onValueModified: lines.months = value
                }
                Label {
                    objectName: "specialMonthsHint"
                    visible: monthsField.value > 12 || monthsField.value < 1
                    text: monthsField.value > 12 ? "max. 12" : "min. 1"
                    color: "#E5484D"
                }
                Label { text: Lang.t.sheet_note; wrapMode: Text.Wrap; color: "#5B6475"; font.pixelSize: 13; Layout.fillWidth: true }
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 10
                Button { objectName: "specialDialogCancel"; text: Lang.t.cancel; onClicked: lines.closeDialog() }
                Button {
                    objectName: "specialDialogOk"
                    text: Lang.t.ok
                    enabled: lines.dialog !== "renew" || (monthsField.value >= 1 && monthsField.value <= 12)
                    onClicked: lines.dialog === "remark" ? lines.submitRemark() : lines.confirmRenew()
                }
            }
        }
    }
}
