// The main window: a page stack that follows the router. Pages change
// without animation; a covered page stays alive underneath.
import QtQuick
import QtQuick.Controls
import Zelmio

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    visible: false
    title: Root.title

    function componentFor(page) {
        if (page.page === "DesktopHomePage")
            return desktopHomePage
        if (page.page === "PhoneHomePage")
            return phoneHomePage
        if (page.page === "LinesPage")
            return linesPage
        if (page.page === "ConnectPage")
            return connectPage
        if (page.page === "MySpecialLinePage")
            return mySpecialLinePage
        if (page.page === "MarketPage")
            return marketPage
        if (page.page === "CouponPage")
            return couponPage
        if (page.page === "ProfitRecordPage")
            return profitRecordPage
        if (page.page === "AgentPage")
            return agentPage
        if (page.page === "AboutUsPage")
            return aboutUsPage
        if (page.page === "CommonIssuePage")
            return commonIssuePage
        if (page.page === "DocumentPage")
            return documentPage
        if (page.page === "InviteFriendPage")
            return inviteFriendPage
        if (page.page === "NotFoundPage")
            return notFoundPage
        if (page.page === "RouterErrorPage")
            return routerErrorPage
        if (page.page === "WelcomePage")
            return welcomePage
        if (page.page === "LoginPage")
            return loginPage
        if (page.page === "RegisterPage")
            return registerPage
        if (page.page === "SettingsPage")
            return settingsPage
        if (["BindAccountPage", "ChangeEmailPage", "ChangeNicknamePage", "ChangePasswordPage"].indexOf(page.page) >= 0)
            return accountFormPage
        if (page.page === "WorkOrderListPage")
            return workOrderListPage
        if (page.page === "WorkOrderCreatePage")
            return workOrderCreatePage
        if (page.page === "WorkOrderDetailPage")
            return workOrderDetailPage
        return routerErrorPage
    }

    StackView {
        id: stack
        objectName: "pageStack"
        anchors.fill: parent
        pushEnter: Transition {}
        pushExit: Transition {}
        popEnter: Transition {}
        popExit: Transition {}
        replaceEnter: Transition {}
        replaceExit: Transition {}
    }

    // Every page is under one dialog layer and one overlay.
    DialogLayer {
        anchors.fill: parent
        z: 10
    }
    PageDialogLayer {
        anchors.fill: parent
        z: 15
    }
    LineDialogLayer {
        anchors.fill: parent
        z: 11
    }
    OverlayLayer {
        anchors.fill: parent
        z: 20
    }

    Connections {
        target: Router
        function onReplaced(page) {
            stack.clear(StackView.Immediate)
            stack.push(window.componentFor(page), { "entry": page }, StackView.Immediate)
        }
        function onPushed(page) {
            stack.push(window.componentFor(page), { "entry": page }, StackView.Immediate)
        }
        function onPopped() {
            stack.pop(StackView.Immediate)
        }
    }

    Component {
        id: workOrderListPage
        WorkOrderListPage {}
    }
    Component {
        id: workOrderCreatePage
        WorkOrderCreatePage {}
    }
    Component {
        id: workOrderDetailPage
        WorkOrderDetailPage {}
    }
    Component {
        id: desktopHomePage
        DesktopHomePage {}
    }
    Component {
        id: phoneHomePage
        PhoneHomePage {}
    }
    Component {
        id: linesPage
        LinesPage {}
    }
    Component {
        id: connectPage
        ConnectPage {}
    }
    Component {
        id: welcomePage
        WelcomePage {}
    }
    Component {
        id: loginPage
        LoginPage {}
    }
    Component {
        id: registerPage
        RegisterPage {}
    }
    Component {
        id: settingsPage
        SettingsPage {}
    }
    Component {
        id: accountFormPage
        AccountFormPage {}
    }
    Component {
        id: mySpecialLinePage
        MySpecialLinePage {}
    }
    Component {
        id: marketPage
        MarketPage {}
    }
    Component {
        id: couponPage
        CouponPage {}
    }
    Component {
        id: profitRecordPage
        ProfitRecordPage {}
    }
    Component {
        id: agentPage
        AgentPage {}
    }
    Component {
        id: aboutUsPage
        AboutUsPage {}
    }
    Component {
        id: commonIssuePage
        CommonIssuePage {}
    }
    Component {
        id: documentPage
        DocumentPage {}
    }
    Component {
        id: inviteFriendPage
        InviteFriendPage {}
    }
    Component {
        id: notFoundPage
        NotFoundPage {}
    }
    Component {
        id: routerErrorPage
        RouterErrorPage {}
    }
}
