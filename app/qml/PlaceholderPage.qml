// Stands in for a screen that is not built yet: names its page and location
// under a caption in the active language. A page that belongs in the page
// frame is shown in it, so the menu leads on from there.
import QtQuick
import QtQuick.Controls
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_" + entry.page
    readonly property bool framed: ["DesktopHomePage", "ConnectPage", "MarketPage", "WorkOrderListPage",
                                    "WorkOrderCreatePage", "WorkOrderDetailPage", "ProfitRecordPage", "CouponPage",
                                    "InviteFriendPage", "CommonIssuePage", "AboutUsPage",
                                    "MySpecialLinePage"].indexOf(entry.page) >= 0

    Component {
        id: caption
        Item {
            Column {
                anchors.centerIn: parent
                spacing: 8
                Label {
                    objectName: "placeholderCaption"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: Lang.t.placeholder_caption
                    font.pixelSize: 28
                }
                Label {
                    objectName: "placeholderPageName"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: page.entry.page
                    font.pixelSize: 28
                }
                Label {
                    objectName: "placeholderLocation"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: page.entry.location
                }
            }
        }
    }

    PageFrame {
        visible: page.framed
        anchors.fill: parent
        routePath: (page.entry.location || "").split("?")[0]
        header: page.framed ? appHeader : null
        Loader {
            anchors.fill: parent
            active: page.framed
            sourceComponent: caption
        }
    }
    Component {
        id: appHeader
        AppHeader {}
    }
    Loader {
        anchors.fill: parent
        active: !page.framed
        sourceComponent: caption
    }
}
