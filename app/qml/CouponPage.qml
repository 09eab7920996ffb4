// The coupon page: one card per coupon, pending ones with their redeem link.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_CouponPage"
    background: Rectangle { color: "#F4F6FB" }

    CouponPageModel {
        id: coupons
        objectName: "couponModel"
    }
    Component.onCompleted: coupons.start()
    // Texts follow the language without a new load.
    readonly property var cards: (Lang.isChinese, coupons.cards)

    PageFrame {
        anchors.fill: parent
        routePath: "/coupon_page"
        header: Component {
            AppHeader {
                HomeHeaderButton {
                    objectName: "couponRefresh"
                    text: Lang.t.home_refresh
                    iconName: "refresh"
                    onClicked: coupons.load()
                }
            }
        }
        Label {
            objectName: "couponEmpty"
            visible: page.cards.length === 0
            anchors.centerIn: parent
            text: Lang.t.coupon_none
            color: "#5B6475"
            font.pixelSize: 16
        }
        ListView {
            id: list
            objectName: "couponList"
            visible: page.cards.length > 0
            anchors.fill: parent
            anchors.margins: 20
            spacing: 14
            clip: true
            model: page.cards
            delegate: Rectangle {
                id: card
                required property var modelData
                required property int index
                objectName: "couponCard_" + index
                width: ListView.view.width
                implicitHeight: cardColumn.implicitHeight + 32
                radius: 14
                color: "white"
                border.color: modelData.kind === "open" ? "#B9CCFF" : "#E6E9F0"
                ColumnLayout {
                    id: cardColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 6
                    Row {
                        Label {
                            objectName: "couponTitle_" + card.index
                            text: card.modelData.title
                            textFormat: Text.PlainText
                            font.pixelSize: 16
                            font.bold: true
                            color: "#1D2433"
                        }
                        Label {
                            objectName: "couponStatus_" + card.index
                            text: card.modelData.statusText
                            textFormat: Text.PlainText
                            font.pixelSize: 15
                            color: card.modelData.kind === "open" ? "#2F6BFF" : "#8A93A6"
                        }
                    }
                    Repeater {
                        model: card.modelData.lines
                        Label {
                            required property var modelData
                            required property int index
                            objectName: "couponLine_" + card.index + "_" + index
                            Layout.alignment: Qt.AlignHCenter
                            text: modelData
                            textFormat: Text.PlainText
                            font.pixelSize: 20
                            font.bold: true
                            color: "#E5484D"
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "couponExpiry_" + card.index
                            text: card.modelData.expiryShown ? card.modelData.expiry : ""
                            textFormat: Text.PlainText
                            color: "#8A93A6"
                            font.pixelSize: 13
                            Layout.fillWidth: true
                        }
                        Label {
                            objectName: "couponConvert_" + card.index
                            visible: card.modelData.redeemable
                            text: Lang.t.coupon_convert + ">>"
                            color: "#2F6BFF"
                            font.pixelSize: 14
                            font.bold: true
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: coupons.redeem(card.modelData.id)
                            }
                        }
                    }
                }
            }
        }
    }
}
