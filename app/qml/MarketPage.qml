// The market: VIP packages by period in a strip with tabs, traffic packages,
// special lines; the bind-e-mail suggestion, the traffic-needs-VIP notice and
// the month sheet of a special line.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_MarketPage"
    background: Rectangle { color: "#F4F6FB" }

    MarketPageModel {
        id: market
        objectName: "marketModel"
    }
    Component.onCompleted: market.start()

    component GoodsCard: Rectangle {
        id: card
        property var goods: ({})
        property string prefix: ""
        property int index: 0
        signal tapped()
        objectName: prefix + index
        width: 190
        implicitHeight: cardColumn.implicitHeight + 28
        radius: 14
        color: "white"
        border.color: area.containsMouse ? "#2F6BFF" : "#E6E9F0"
        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 14
            spacing: 5
            Label { objectName: card.prefix + "Name_" + card.index; text: card.goods.name; textFormat: Text.PlainText; font.pixelSize: 16; font.bold: true; color: "#1D2433"; elide: Text.ElideRight; Layout.fillWidth: true }
            Rectangle { Layout.fillWidth: true; height: 1; color: "#EEF0F5" }
            Repeater {
                model: card.goods.lines
                Label {
                    required property var modelData
                    required property int index
                    objectName: card.prefix + "Line_" + card.index + "_" + index
                    text: modelData
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#5B6475"
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: "#EEF0F5" }
            Label { objectName: card.prefix + "Price_" + card.index; text: card.goods.price; textFormat: Text.PlainText; font.pixelSize: 18; font.bold: true; color: "#E5484D" }
        }
        MouseArea {
            id: area
            objectName: card.prefix + "Area_" + card.index
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: card.tapped()
        }
    }
    component SectionTitle: Label {
        font.pixelSize: 18
        font.bold: true
        color: "#1D2433"
    }
    component Note: Label {
        font.pixelSize: 13
        color: "#5B6475"
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    PageFrame {
        anchors.fill: parent
        routePath: "/market"
        header: Component {
            AppHeader {
                leading: Component {
                    ToolButton {
                        objectName: "marketBack"
                        onClicked: market.back()
                        contentItem: Icon { name: "back"; color: "white" }
                        background: Item {}
                    }
                }
                HomeHeaderButton {
                    objectName: "marketRefresh"
                    text: Lang.t.home_refresh
                    iconName: "refresh"
                    onClicked: market.refresh()
                }
            }
        }
        Label {
            objectName: "marketState"
            visible: market.state !== "list"
            anchors.centerIn: parent
            width: parent.width - 40
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: market.state === "loading" ? Lang.t.loading_dots : Lang.t.market_none
            font.pixelSize: 16
            color: "#5B6475"
        }
        Flickable {
            id: flick
            objectName: "marketScroll"
            visible: market.state === "list"
            anchors.fill: parent
            contentHeight: column.implicitHeight + 50
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            ColumnLayout {
                id: column
                x: 20
                y: 16
                width: flick.width - 40
                spacing: 10
                // VIP section.
                ColumnLayout {
                    objectName: "marketVipSection"
                    visible: market.vipCards.length > 0
                    Layout.fillWidth: true
                    spacing: 10
                    SectionTitle { text: Lang.t.market_vip_title }
                    // Pills in the application's look: the chosen one filled
                    // with the accent colour, the others outlined.
                    TabBar {
                        id: vipTabs
                        objectName: "marketVipTabs"
                        spacing: 10
                        background: Item {}
                        Repeater {
                            model: market.vipTabs
                            TabButton {
                                id: vipTab
                                required property var modelData
                                required property int index
                                objectName: "marketVipTab_" + index
                                text: modelData.title
                                width: implicitWidth
                                implicitHeight: 36
                                leftPadding: 18
                                rightPadding: 18
                                font.pixelSize: 14
                                font.bold: true
                                onClicked: vipStrip.contentX = modelData.offset
                                contentItem: Label {
                                    text: vipTab.text
                                    font: vipTab.font
                                    color: vipTab.checked ? "white" : "#5B6475"
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                }
                                background: Rectangle {
                                    radius: height / 2
                                    color: vipTab.checked ? (vipTab.down ? "#2456D6" : "#2F6BFF")
                                         : vipTab.down ? "#E8EEFF" : vipTab.hovered ? "#F5F8FF" : "white"
                                    border.width: vipTab.checked ? 0 : 1
                                    border.color: "#DDE1EA"
                                }
                            }
                        }
                    }
                    ListView {
                        id: vipStrip
                        objectName: "marketVipStrip"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 250
                        orientation: ListView.Horizontal
                        spacing: 10
                        clip: true
                        model: market.vipCards
                        delegate: GoodsCard {
                            required property var modelData
                            required index
                            prefix: "vipCard"
                            goods: modelData
                            onTapped: market.tapVip(index)
                        }
                    }
                    Note { text: Lang.t.market_vip_note1 }
                    Note { text: Lang.t.market_vip_note2 }
                    Note { text: Lang.t.market_vip_note3 }
                    Rectangle { Layout.fillWidth: true; height: 1; color: "#E6E9F0" }
                }
                // Traffic section.
                ColumnLayout {
                    objectName: "marketTrafficSection"
                    visible: market.trafficCards.length > 0
                    Layout.fillWidth: true
                    spacing: 10
                    SectionTitle { text: Lang.t.market_traffic_title }
                    ListView {
                        objectName: "marketTrafficStrip"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 150
                        orientation: ListView.Horizontal
                        spacing: 10
                        clip: true
                        model: market.trafficCards
                        delegate: GoodsCard {
                            required property var modelData
                            required index
                            prefix: "trafficCard"
                            goods: modelData
                            onTapped: market.tapTraffic(index)
                        }
                    }
                    Note { text: Lang.t.market_traffic_note }
                    Row {
                        Label { text: Lang.t.market_traffic_warn; font.pixelSize: 13; color: "#E5484D" }
                        Label {
                            objectName: "marketTrafficLink"
                            text: Lang.t.market_traffic_link
                            font.pixelSize: 13
                            color: "#2F6BFF"
                            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: market.openIssues() }
                        }
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: "#E6E9F0" }
                }
                // Special-line section.
                ColumnLayout {
                    objectName: "marketSpecialSection"
                    visible: market.specialCards.length > 0
                    Layout.fillWidth: true
                    spacing: 10
                    SectionTitle { text: Lang.t.lines_special_title }
                    ListView {
                        objectName: "marketSpecialStrip"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 210
                        orientation: ListView.Horizontal
                        spacing: 10
                        clip: true
                        model: market.specialCards
                        delegate: GoodsCard {
                            required property var modelData
                            required index
                            prefix: "specialCard"
                            goods: modelData
                            onTapped: market.tapSpecial(index)
                        }
                    }
                    Note { objectName: "marketSpecialBonus"; text: market.specialBonus }
                    Row {
                        Label { text: Lang.t.market_special_note; font.pixelSize: 13; color: "#5B6475" }
                        Label {
                            objectName: "marketSpecialLink"
                            text: Lang.t.lines_promo_link
                            font.pixelSize: 13
                            color: "#2F6BFF"
                            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: market.openIssues() }
                        }
                    }
                }
            }
        }
    }

    // The dialogs of the page.
    Popup {
        id: dialog
        objectName: "marketDialog"
        parent: Overlay.overlay
        modal: true
        visible: market.dialog !== ""
        closePolicy: Popup.NoAutoClose
        width: Math.min(parent ? parent.width - 60 : 420, 460)
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 2 : 0
        padding: 22
        background: Rectangle { radius: 16; color: "white" }
        contentItem: ColumnLayout {
            spacing: 14
            Label {
                objectName: "marketDialogTitle"
                text: market.dialog === "specialSheet" ? Lang.t.lines_special_title : " " + Lang.t.notify_title
                font.pixelSize: 18
                font.bold: true
                color: "#1D2433"
            }
            Label {
                objectName: "marketDialogText"
                text: market.dialog === "bindEmail" ? " " + Lang.t.bind_suggest_text
                    : market.dialog === "trafficNeedsVip" ? " " + Lang.t.traffic_needs_vip
                    : Lang.t.sheet_choose
                wrapMode: Text.Wrap
                color: "#5B6475"
                Layout.fillWidth: true
            }
            ColumnLayout {
                visible: market.dialog === "specialSheet"
                Layout.fillWidth: true
                SpinBox {
                    id: monthsField
                    objectName: "marketMonths"
                    from: 1
                    to: 99
                    editable: true
                    value: market.months
                    onValueModified: market.months = value
                }
                Label {
                    objectName: "marketMonthsHint"
                    visible: monthsField.value > 12 || monthsField.value < market.sheetMinimum
                    text: monthsField.value > 12 ? "max. 12" : "min. " + market.sheetMinimum
                    color: "#E5484D"
                }
                Note { text: Lang.t.sheet_note }
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 10
                Button {
                    objectName: "marketDialogSecond"
                    visible: market.dialog !== "trafficNeedsVip"
                    text: market.dialog === "bindEmail" ? Lang.t.ignore : Lang.t.cancel
                    onClicked: market.dialog === "bindEmail" ? market.ignoreBind() : market.closeDialog()
                }
                Button {
                    objectName: "marketDialogFirst"
                    text: market.dialog === "bindEmail" ? Lang.t.go_bind
                        : market.dialog === "trafficNeedsVip" ? Lang.t.i_know : Lang.t.ok
                    enabled: market.dialog !== "specialSheet"
                             || (monthsField.value >= market.sheetMinimum && monthsField.value <= 12)
                    onClicked: market.dialog === "bindEmail" ? market.goBind()
                             : market.dialog === "trafficNeedsVip" ? market.closeDialog()
                             : market.confirmSheet()
                }
            }
        }
    }
}
