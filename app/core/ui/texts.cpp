/*
 * Keeps the interface wording in one constant table and hands it out in three ways: the raw
 * entries, a single text by id, or a whole language as a map. Each entry gives an id, the Chinese
 * text and the English text, in that order, and the lookups pick between the two by a bool. The
 * table is immutable and the functions hold no other state, so they can be called in any order.
 * Ids need to be unique, since the single lookup stops at the first match while the map keeps the
 * last.
 */
#include "app/core/ui/texts.h"

#include <array>
#include <cstring>

#include "app/core/util/app_log.h"

namespace zelmio::app {
namespace {

// Letter for letter as the product shows them, misspellings included.
constexpr std::array kTexts{
    TextPair{"inner_error", "内部异常", "Inner Error"},
    TextPair{"network_error", "网络异常", "Network Error"},
    TextPair{"loading_dots", "正在加载。。。", "Loading..."},
    TextPair{"device_registered", "本设备已经注册过账号", "This device has already registered an account"},
    // Welcome page.
    TextPair{"welcome_title", "ZelMio", "zelmio"},
    TextPair{"welcome_slogan", "安全,稳定,快速", "SAFE,STABLE,FAST"},
    TextPair{"account_login", "账号登录", "Accout Login"},
    TextPair{"regist_account", "注册账号", "Regist Account"},
    TextPair{"try_first", "免注册,先试用,进入>>", "skip registration ,I want to try first ,GO "},
    TextPair{"visitor_model", "游客模式", "Visitor Model"},
    // Line list and home frames.
    TextPair{"lines_special_title", "定制专线", "Static & Exclusive"},
    TextPair{"lines_bandwidth", "带宽", "Bandwidth"},
    TextPair{"lines_delay", "延迟", "Delay"},
    TextPair{"lines_timeout", "超时", "Timeout"},
    TextPair{"lines_remain_before", "线路还有", "The line still has "},
    TextPair{"lines_remain_after", "天到期", " days to expire"},
    TextPair{"lines_maintenance", "线路检修中", "under maintenance"},
    TextPair{"lines_promo_text",
             ".专属线路,独立的ip\n.Ip地址固定不变，可避免ip污染导致的各种账号问题\n.不限制流量,只有带宽限制\n.详细介绍请查看",
             "\t\tWe will set up an exclusive line for you, providing a fixed IP address for your use only.This line "
             "can solve various account problems caused by IP pollution. Please refer to the detailed introduction "
             "for more information"},
    TextPair{"lines_promo_link", "<定制专线>", "<Static & Exclusive>"},
    TextPair{"lines_promo_buy", "购买", "buy"},
    TextPair{"line_issue", "节点问题", "Line issue"},
    TextPair{"home_setting", "设置", "Setting"},
    TextPair{"home_refresh", "刷新", "Refresh"},
    TextPair{"home_quick_connect", "一键快接", "Quickly Connect"},
    TextPair{"home_tab_lines", "线路", "home"},
    TextPair{"home_tab_me", "我的", "me"},
    // User guide.
    TextPair{"guide_title", "使用指南", "User's Guide"},
    TextPair{"guide_anonymous", ".使用本软件，并不能让您可以匿名访问互联网",
             ". Using this software does not allow you to access the Internet anonymously"},
    TextPair{"guide_news", ".外网的消息，泥沙俱下，请永远保持怀疑的态度对待你的所见所闻",
             ". The news from the internet is full of mud and sand. Please always maintain a skeptical attitude "
             "towards what you see and hear."},
    TextPair{"guide_blacklist",
             ".我们有黑名单风控系统，访问恶意网站，或者有危害国家安全的网站，会触发风控，导致封号",
             ". We have a blacklist risk control system. Visiting malicious websites or websites that pose a threat "
             "to national security can trigger risk control and result in account suspension."},
    TextPair{"guide_new_users", ".新用户赠送2G的流量，限当天使用",
             ". New users will receive 2GB of free data, limited to daily use"},
    // Quota and expiry dialogs.
    TextPair{"quota_month_used", "当月套餐内的流量已经消耗完", "current month's package has been consumed."},
    TextPair{"quota_buy_data_body", "如继续使用，请购买我们的流量包套餐",
             "If you continue to use, please purchase our data package package. Thank you for your recognition of "
             "our product."},
    TextPair{"quota_vip_expired", "vip线路套餐已过期", "Your Vip has expired"},
    TextPair{"quota_buy_vip_body", "如继续使用，请购买我们的VIP套餐",
             "If you continue to use, please purchase our VIP package. Thank you for your recognition of our "
             "product."},
    TextPair{"quota_traffic_used", "您的流量已经消耗完", "Your traffic has been consumed."},
    TextPair{"quota_invite_body", "如继续使用，您可以:\n 1 向朋友推荐我们的产品,赚取福利\n 2 购买我们的套餐",
             "continue to use it, you can:\n 1. share our app to your friends to earn benefits \n 2. purchase our "
             "VIP \n Thank you for your recognition of our product."},
    TextPair{"quota_special_repair", "您的专线因故障正在修复中!可联系客服或者提交工单",
             "Your dedicated line is being repaired due to a fault! You can contact our customer service or submit "
             "a work order."},
    TextPair{"quota_special_expired", "您的专线已过期", "Your dedicated line has expired"},
    TextPair{"quota_special_expired_body", "如需继续使用，请至[我的]-[我的专线]页面续费",
             "If you want to continue using it, please renew it at [My] - [My Line]"},
    TextPair{"quota_buy_now", "去购买", "Buy Now"},
    TextPair{"quota_cancel", "取消", "Cancle"},
    TextPair{"quota_go_share", "去邀请", "Go Share"},
    // Connect page.
    TextPair{"connect_disconnect_question", "线路已连接，是否断开", "The line is connected, is it disconnected?"},
    TextPair{"connect_keep", "保持连接", "Keep"},
    TextPair{"connect_disconnect", "断开连接", "Disconnect"},
    TextPair{"connect_start_failed", "启动失败", "Start Failed"},
    TextPair{"connect_start_failed_text",
             "可能是被杀毒软件拦截，请在杀毒软件中，将Zelmio 以及zelmio_service添加到信任区,如需协助，可提交工单",
             "Possible antivirus blockage. Please add Zelmio and zelmio_service to the exclusion list."},
    TextPair{"connect_remain_traffic", "剩余流量", "Remain Traffic"},
    TextPair{"connect_exit_ip", "出口ip", "Ip"},
    TextPair{"connect_connected", "已连接", "connected"},
    TextPair{"connect_connecting", "连接中...", "Connecting..."},
    TextPair{"connect_proxy_model", "代理模式", "Proxy Model"},
    TextPair{"proxy_global", "全局代理", "Global Proxy"},
    TextPair{"proxy_auto_dns", "智能分流-DNS", "Branch Base DNS"},
    TextPair{"proxy_auto_white", "智能分流-白名单", "Branch Base Rule"},
    TextPair{"proxy_global_desc", "所有的数据都通过代理方式访问,流量消耗最快",
             "All data is accessed through a proxy, and the data usage is relatively high."},
    TextPair{"proxy_auto_dns_desc", "根据dns解析来区分流量, 打开速度稍慢，隐蔽弱，分流精准，流量消耗最小",
             "DNS-resolved traffic splitting: slower, less stealthy, precise, least data usage."},
    TextPair{"proxy_auto_white_desc", "根据内置规则,来区分流量,打开速度快，隐蔽性强,但是规则有局限性",
             "Traffic is filtered by built-in rules—fast, stealthy, but rules have limits."},
    TextPair{"connect_tun_off", "[tun 模式]", "[tun mode off]"},
    TextPair{"connect_tun_on", "[tun 模式] 已开启", "[tun mode on]"},
    TextPair{"connect_tun_summary", "增强模式,全面代理系统流量", "Fully proxy system traffic"},
    TextPair{"connect_tun_advice", "轻度浏览器代理用户无需开启，建议搭配[智能分流-dns]模式分流",
             "strengthen browser proxy user access, it is recommended to use [Branch Base DNS] mode to divert "
             "traffic"},
    TextPair{"connect_transmit", "上行", "Transmit"},
    TextPair{"connect_receive", "下行", "Receive"},
    TextPair{"connect_run_time", "运行时间", "Run Time"},
    TextPair{"connect_special_line", "专线", "Special Line"},
    TextPair{"connect_vip_package", "VIP套餐", "VIP Package"},
    TextPair{"connect_expire_in", "权益将在", "benefits will expire in "},
    TextPair{"connect_expire_days", "天后到期!", "day"},
    TextPair{"connect_expired", "已到期", "Expired"},
    TextPair{"connect_renewal", "立刻续费", "renewal"},
    // Refusal dialogs.
    TextPair{"i_know", "我知道了", "I Know"},
    TextPair{"device_limited_title", "设备受限", "Device Limited"},
    TextPair{"device_limited_text", "你的账户登录的设备数量已超过限制",
             "The number of devices logged into your account exceeds the limit"},
    TextPair{"account_limited_title", "使用受限", "Account Limited"},
    TextPair{"account_limited_text", "你的账户已被限制使用，详细情况请联系客服",
             "Your account has been restricted from use. For more information, you can contact us!"},
    TextPair{"region_limited_title", "使用受限", "Use Limited"},
    TextPair{"region_limited_text",
             "检测到您在我们不支持的地区使用,如果您有其他代理工具正在运行，请关闭它以后后在试",
             "We’ve detected that you’re accessing our service from an unsupported region. If you’re using a proxy "
             "tool, please disable it and try again."},
    TextPair{"version_title", "版本不支持", "Version Too Old"},
    TextPair{"version_text", "您的app版本太过老，请至我们的官网下载最新的版本!",
             "Your app version is too old. Please download the latest version from our official website."},
    TextPair{"go_website", "访问官网", "Go official website"},
    TextPair{"notify_title", "提示", "Notify"},
    TextPair{"registered_before_text", "当前设备以前注册过账号，将以旧账号登陆",
             "This device has registered an account before and will log in with the old account"},
    // Page frame, side menu and its account card.
    TextPair{"menu_home", "首页", "Home"},
    TextPair{"menu_special_line", "我的专线", "Static & Exclusive"},
    TextPair{"menu_vip_package", "VIP套餐", "VIP Package"},
    TextPair{"menu_work_order", "我的工单", "Work Order"},
    TextPair{"menu_profit", "我的权益", "profit"},
    TextPair{"menu_coupon", "优惠券", "Coupon"},
    TextPair{"menu_invite", "邀请好友", "Invite Friend"},
    TextPair{"menu_my_account", "个人中心", "My Account"},
    TextPair{"menu_bind_account", "绑定账号", "Bind Account"},
    TextPair{"menu_change_email", "修改邮箱", "Change Email"},
    TextPair{"menu_change_password", "修改密码", "Change Password"},
    TextPair{"menu_change_nickname", "修改昵称", "Change Nike Name"},
    TextPair{"menu_cancel_account", "注销账号", "Cancle Account"},
    TextPair{"menu_platform", "平台信息", "platform"},
    TextPair{"menu_common_issue", "常见问题", "Common Issue"},
    TextPair{"menu_agreement", "用户协议", "User Agreement"},
    TextPair{"menu_privacy", "隐私政策", "PrivacyPolicy"},
    TextPair{"menu_about", "关于我们", "About Us"},
    TextPair{"remain", "剩余流量", "Remain"},
    TextPair{"traffic_packets", "流量包", "traffic packets"},
    TextPair{"vip_expired", "vip线路套餐已过期", "Your Vip has expired"},
    TextPair{"vip_still_has", "vip将在", "vip still has"},
    TextPair{"days_to_expire", "天到期", " days to expire"},
    // Me page and the upgrade dialog.
    TextPair{"feedback_issue", "问题反馈", "FeedBack Issue"},
    TextPair{"agent", "代理商", "Agent"},
    TextPair{"profit_record", "权益记录", "Profit Record"},
    TextPair{"version_update", "版本更新", "Version"},
    TextPair{"upgrade", "升级", "upgrade"},
    TextPair{"cancel", "取消", "Cancle"},
    TextPair{"ok", "确定", "Ok"},
    // Account forms and cancellation.
    TextPair{"bind", "绑定", "Bind"},
    TextPair{"nickname", "昵称", "NikeName"},
    TextPair{"input_null", "未输入内容", "Input Null"},
    TextPair{"bind_success", "绑定成功", "Bind Sucessful"},
    TextPair{"change_success", "修改成功", "Change Success"},
    TextPair{"cancel_notice_text",
             "请注意:\n [1] 一个设备仅支持注册一个账号,再次注册将失败,可登录其他账号!\n"
             "[2] 注销账号后，账号将永久删除，其他已登录此账号的设备也将无法继续使用!",
             "After logging out of the account, it will be permanently deleted, and other devices that have already "
             "logged in to this account will also be unable to continue using it!"},
    TextPair{"cancel_failed_assets", "注销失败，您的账号下还有未过期的资产",
             "Failed to cancel account. You still have active subscriptions."},
    // Settings page and the rule editor.
    TextPair{"setting_title", "设置", "Setting"},
    TextPair{"default_proxy_model", "默认代理模式", "Default Proxy Model"},
    TextPair{"global_proxy_title", "全局代理", "Global Proxy"},
    TextPair{"global_proxy_desc", "所有的数据都通过代理方式访问,流量消耗最快",
             "All data is accessed through a proxy, and the data usage is relatively high."},
    TextPair{"auto_white_title", "智能分流-白名单", "Branch Base Rule"},
    TextPair{"auto_white_desc", "根据内置规则,来区分流量,打开速度快，隐蔽性强,但是规则有局限性",
             "Traffic is filtered by built-in rules—fast, stealthy, but rules have limits."},
    TextPair{"auto_dns_title", "智能分流-DNS", "Branch Base DNS"},
    TextPair{"auto_dns_desc", "根据dns解析来区分流量, 打开速度稍慢，隐蔽弱，分流精准，流量消耗最小",
             "DNS-resolved traffic splitting: slower, less stealthy, precise, least data usage."},
    TextPair{"dns_heading", "DNS", "DNS"},
    TextPair{"dns_name_ali", "阿里DNS", "AliDNS"},
    TextPair{"dns_name_tencent", "DNSPod", "DNSPod"},
    TextPair{"dns_name_baidu", "BaiduDNS", "BaiduDNS"},
    TextPair{"dns_name_qihoo", "360DNS", "360DNS"},
    TextPair{"dns_name_cloudflare", "Cloudflare", "Cloudflare"},
    TextPair{"edit_proxy_rule", "编辑代理规则", "Edit Proxy Rule"},
    TextPair{"rule_note", "提示:自定义的代理规则，仅在智能分流的代理模式下有效果",
             "Note: Custom proxy rules only take effect in the smart routing proxy mode."},
    TextPair{"add_rule", "添加规则", "Add Rule"},
    TextPair{"rule_proxy", "代理访问", "Proxy"},
    TextPair{"rule_direct", "不经代理", "Direct"},
    TextPair{"rule_reject", "禁止访问", "Reject"},
    TextPair{"rule_domain", "域名", "Domain"},
    TextPair{"rule_hint", "请输入域名或ip段", "please input domain"},
    TextPair{"rule_type", "分流类型", "Proxy Rule Type"},
    TextPair{"rule_input_invalid", "请输入有效的域名或者ip网络端", "please input valid domain"},
    TextPair{"edit_restart_needed", "修改成功，需重启app后生效",
             "Edit successful. It will take effect after restarting the app."},
    TextPair{"failed", "失败", "Failed"},
    // Network-error and server-address dialogs.
    TextPair{"network_error_body",
             "连接服务器失败，请按以下步骤处理:\n1. 检查本地网络是否正常\n"
             "2. 通过邮件或在线客服联系我们，获取最新的服务器地址\n3. 客服邮箱: %1\n4. 在线客服: %2",
             "The connection to the server failed. Please:\n1. Check your local network\n"
             "2. Contact support by e-mail or chat to obtain a new server address\n3. Support e-mail: %1\n"
             "4. Support chat: %2"},
    TextPair{"server_address_title", "请联系客服，获取最新的服务器地址",
             "Please contact customer service to obtain the latest address"},
    TextPair{"server_address_hint", "最新的服务器地址", "newest server host"},
    TextPair{"host_format_error", "服务器地址格式错误", "Host Format Error"},
    TextPair{"new_host_set", "设置完毕，重启app生效!", "set new host success,reboot app!"},
    // Login and registration pages.
    TextPair{"login_title", "登陆", "login"},
    TextPair{"email", "邮箱", "Email"},
    TextPair{"password", "密码", "Password"},
    TextPair{"password_hint", "6-12位数字加字母", "6-12 digit numbers with letters"},
    TextPair{"email_format_error", "邮件格式错误", "Email Format Error"},
    TextPair{"password_format_error", "密码格式错误", "Password Format Error"},
    TextPair{"account_password_error", "用户名或密码错误", "Account or Password Error"},
    TextPair{"invite_code", "邀请码", "Invite Code"},
    TextPair{"optional", "选填", "optional"},
    TextPair{"invite_error", "邀请码校验失败", "Invite code Error"},
    TextPair{"email_taken", "邮箱被占用，请换一个邮箱", "This email has been used, please change to another one"},
    TextPair{"regist_notice",
             "1:绑定的邮箱仅为了身份验证，官方不会发送广告邮件.\n"
             "2:绑定邮箱后，可以使用邮箱在多台设备登录同一个账号.\n"
             "3:请慎重分享您的账号，同一个账号登录的设备数量有限制.\n"
             "4:输入邀请码，邀请人和被邀请人都有额外福利",
             "1: The bound email is only for identity verification, and the official will not send advertising "
             "emails\n"
             "2: After binding the email, you can use the email to log in to the same account on multiple devices\n"
             "3: Please share your account carefully as there is a limit on the number of devices that can be "
             "logged in with the same account"},
    // About, common issues, documents, invitation.
    TextPair{"about_slogan", "快速，安全，稳定的网络代理工具", "A fast, secure, and stable network proxy tool"},
    TextPair{"copy_tip", "已复制", "copy"},
    TextPair{"issue_account", "账号问题", "Account issue"},
    TextPair{"issue_finance", "财务问题", "Finance issue"},
    TextPair{"issue_line", "节点问题", "Line issue"},
    TextPair{"issue_other", "其他", "Others"},
    TextPair{"invite_title", "我的邀请码", "My Invite Code"},
    TextPair{"invite_copy", "复制邀请码", "Copy Invite Code"},
    TextPair{"copied", "已复制", "Copied"},
    TextPair{"invite_msg_head", "我正在使用ZelMio.\n我的邀请码是:", "I am using ZelMiot and my invitation code is: \n"},
    TextPair{"invite_msg_site", "\n他家的官网是:", "The official website  is: \n"},
    TextPair{"invite_msg_tail", "\n下载安装后，在[我的-账号绑定]里，填写我的邀请码，你可以获得更多试用福利!",
             "After downloading and installing, in [Me - Account Binding], fill in my invitation code and you can "
             "get more trial benefits!"},
    TextPair{"invite_rules",
             "邀请规则说明:\n.1好友下载安装好，需要在[我的-账号绑定]页面，填写邀请人的邀请码，绑定成功后生效\n."
             "2账号绑定仅有一次，请提醒好友\n.3绑定成功以后,邀请人和邀请的好友，都将获得3天10G流量的福利",
             "Invitation rule description: \n. 1 After downloading and installing, friends need to fill in the "
             "invitation code of the inviter on the [Me - Account Binding] page. The binding will take effect after "
             "successful binding. \n. 2 Account binding only occurs once, please remind friends. \n. 3 After "
             "successful binding, both the inviter and invited friends will receive a 3-day 10G traffic benefit."},
    // Market.
    TextPair{"market_none", "无线路套餐信息，可联系客服解决",
             "No information available, please contact customer service for assistance."},
    TextPair{"market_vip_title", "线路套餐", "Line Package"},
    TextPair{"market_month", "月套餐", "Month Purchase"},
    TextPair{"market_quarter", "季套餐", "Quarter Purchase"},
    TextPair{"market_year", "年套餐", "Year Purchase"},
    TextPair{"market_vip_note1", ".推荐使用季套餐，最具性价比! ", ".We recommend using seasonal packages for the best value for money!"},
    TextPair{"market_vip_note2", ".使用稳定且低延迟的IEPL专线网络，所以价格偏贵！",
             ".Our line uses a stable and low latency IEPL dedicated line network, so the price is relatively expensive!"},
    TextPair{"market_vip_note3", ".我们希望留住你的是稳定和高速的产品，而非低价!",
             ".We hope to keep you with stable and high-speed products, not low prices!"},
    TextPair{"market_per_month", "月", "month"},
    TextPair{"market_day", "天", "day"},
    TextPair{"market_convert", "折算", "Convert"},
    TextPair{"market_yuan_month", "元/月", "dollar/month"},
    TextPair{"market_provided", "提供", "Provided"},
    TextPair{"market_nodes", "+个不同的线路", "+nodes"},
    TextPair{"market_devices", "台设备同时在线", " devices are online"},
    TextPair{"market_iepl", "稳定的IEPL专线网络", "stable IEPL dedicated line network service"},
    TextPair{"market_traffic_title", "流量套餐", "Traffic package"},
    TextPair{"market_traffic_note", "流量包需在VIP线路套餐内叠加使用,仅用于补充流量",
             "Overlaid use within the line package, only used to supplement traffic"},
    TextPair{"market_traffic_warn", "请勿单独购买", "Do not purchase separately"},
    TextPair{"market_traffic_link", "<流量套餐介绍>", "<Introduction to Traffic Package>"},
    TextPair{"market_traffic_packets", "叠加流量包", " traffic packets"},
    TextPair{"market_special_bonus1", "专线不限流量,每月额外赠送", "The dedicated line has unlimited traffic, and an additional"},
    TextPair{"market_special_bonus2", "普通线路流量", "GG of regular line traffic will be given as a monthly bonus"},
    TextPair{"market_special_note", ".专属线路,独立的ip,详情请查看", ".Exclusive line, independent IP, please check for details"},
    TextPair{"market_ip_location", "代理IP位置:", "Proxy IP location:"},
    TextPair{"market_bandwidth", "线路带宽:", "Bandwidth:"},
    TextPair{"market_remaining", "剩余", "remaining"},
    TextPair{"market_lines", "条线路", "Lines"},
    TextPair{"sheet_choose", "选择您的购买时长", "Choose your purchase duration"},
    TextPair{"sheet_note", "由于搭建专线的成本高，并且避免被滥用，专线套餐3个月起购,续订1个月起",
             "Due to the high cost of building a dedicated line and avoiding abuse, the dedicated line package can be "
             "purchased starting from 3 months."},
    TextPair{"bind_suggest_text", "为了您的账户安全，建议您绑定一个常用邮箱",
             "For the security of your account, we suggest that you bind a commonly used email address"},
    TextPair{"go_bind", "去绑定", "Go Bind"},
    TextPair{"ignore", "忽略", "Ignore"},
    TextPair{"traffic_needs_vip",
             "流量包仅限在vip套餐有效期内补充流量,不能单独使用!您的vip套餐已经过期,直接购买vip套餐即可继续使用!",
             "The flow package is only available for supplementing data within the validity period of the VIP package "
             "and cannot be used independently! Your VIP package has expired. You can directly purchase a VIP package "
             "to continue using the service!"},
    // My special line.
    TextPair{"special_none", "您还没有定制专线", "You haven't opened a Static & Exclusive  line yet"},
    TextPair{"special_change_remark", "修改备注", "Change Remark"},
    TextPair{"special_renewal", "立刻续费", "renewal"},
    TextPair{"remark_title", "备注", "Remark"},
    TextPair{"submit_success", "提交成功", "Submit Success"},
    // Checkout.
    TextPair{"querying_order", "正在查询订单", "Querying order"},
    TextPair{"pay_success", "支付成功", "Pay Success!"},
    // Coupons, purchase records.
    TextPair{"coupon_none", "您现在没有优惠券", "You don't have a coupon right now"},
    TextPair{"coupon_pending", "待使用", "Pending"},
    TextPair{"coupon_used", "已使用", "Used"},
    TextPair{"coupon_invalid", "已过期", "invalid"},
    TextPair{"coupon_days", "天的线路套餐", "day's VIP"},
    TextPair{"coupon_traffic", "流量", "Traffic Flow"},
    TextPair{"dollar", "元", "Dollar"},
    TextPair{"coupon_expiry", "有效期:", "expiry date:"},
    TextPair{"coupon_convert", "立刻兑换", "Convert"},
    TextPair{"convert_success", "兑换成功", "Convert Success"},
    TextPair{"record_none", "无记录", "No Record"},
    TextPair{"record_buy", "购买", "buy"},
    TextPair{"record_price", "金额", "Price"},
    TextPair{"record_order", "订单编号", "Order number"},
    // Work orders.
    TextPair{"wo_new_order", "新建工单", "New Order"},
    TextPair{"wo_time", "时间", "Time"},
    TextPair{"wo_number", "单号", "Order number"},
    TextPair{"wo_issue", "问题", "Issue"},
    TextPair{"wo_describe", "详情", "Describe"},
    TextPair{"wo_status", "状态", "Status"},
    TextPair{"wo_load_failed", "加载失败，下拉刷新!", "Loading Failed! pull to retry!"},
    TextPair{"wo_contact_email", "您的邮箱", "Contact Email"},
    TextPair{"wo_optional", "选填", "optional"},
    TextPair{"wo_your_trouble", "您的问题", "Your trouble"},
    TextPair{"wo_choose_question", "选择您的问题", "Choose your question"},
    TextPair{"wo_question_node", "节点连接问题", "Node connection issue"},
    TextPair{"wo_question_special", "定制专线问题", "Static & Exclusive Node issue"},
    TextPair{"wo_question_recharge", "充值问题", "Recharge issue"},
    TextPair{"wo_question_app", "app故障或者改进建议", "App malfunction or improvement suggestions"},
    TextPair{"wo_question_route", "定制线路咨询", "Customized route consultation"},
    TextPair{"wo_question_other", "其他问题", "Other questions"},
    TextPair{"wo_describe_title", "问题详情", "Describe"},
    TextPair{"wo_submit", "提交工单", "Submit Work Order"},
    TextPair{"wo_submitting", "正在提交", "Submitting"},
    TextPair{"wo_submit_failed", "提交工单失败", "Submit Work Order Failed"},
    TextPair{"wo_created_text", "工单创建成功!\n可在[我的工单]中和我们沟通!",
             "Work order created successfully!\nYou can communicate with us on [My Work Order]!"},
    TextPair{"wo_close", "关闭工单", "Close Work Order"},
    // The agent page's figures.
    TextPair{"agent_overview", "总览", "Overview"},
    TextPair{"agent_today", "今日", "Today"},
    TextPair{"agent_month", "本月", "This month"},
    TextPair{"agent_reports", "结算记录", "Reports"},
    TextPair{"agent_uid", "用户ID", "User ID"},
    TextPair{"agent_slave_count", "下级用户", "Members"},
    TextPair{"agent_vip_count", "会员用户", "VIP members"},
    TextPair{"agent_pending_money", "待结算", "Pending"},
    TextPair{"agent_scale", "分成比例", "Share"},
    TextPair{"agent_settle_type", "结算方式", "Settlement type"},
    TextPair{"agent_new_slave", "新增用户", "New members"},
    TextPair{"agent_total_slave", "用户总数", "All members"},
    TextPair{"agent_order", "订单", "Orders"},
    TextPair{"agent_money", "金额", "Amount"},
    TextPair{"agent_settled", "已结算", "Settled"},
    TextPair{"agent_unsettled", "未结算", "Not settled"},
};

}  // namespace

// Returns a view, not a copy. The table has static storage, so the span and the pointers in it
// stay valid for the whole run. The array deduces its length from its initialiser, so a new entry
// needs no count changed here or elsewhere in this file. In an entry only commas separate the
// fields; adjacent string literals join into one, so a comma lost between two texts would merge
// them. Some wordings appear under two ids, such as proxy_global_desc and global_proxy_desc, and a
// change to one does not reach the other.
std::span<const TextPair> textTable() { return kTexts; }

// Finds one text by scanning the table from the top. For example, appText("loading_dots", false)
// passes inner_error and network_error, matches the third entry and returns "Loading..."; with
// true it returns the Chinese text of the same entry. The id must be a non-null, zero-terminated
// string, because strcmp reads it directly. Texts come back exactly as stored: the %1 and %2 in
// network_error_body are still unfilled, and the spaces around fragments such as " days to expire"
// are kept, so a caller joining pieces should not add its own without checking the entry.
QString appText(const char* id, bool chinese) {
  // A linear scan is repeated on every call, and an id near the end of the table, or an unknown
  // one, costs a comparison with nearly every entry. Code that needs many texts at once can build
  // textMap a single time and look them up there.
  for (const TextPair& t : kTexts) {
    // strcmp compares the characters, not the pointers, so an id assembled at run time matches as
    // well as a literal. The match is exact and case-sensitive: "Inner_Error" would not find
    // inner_error. Decoding as UTF-8 is needed for both languages, because some English texts also
    // hold characters outside ASCII, such as the long dash in proxy_auto_white_desc; reading them
    // as Latin-1 would garble them.
    if (std::strcmp(t.id, id) == 0) return QString::fromUtf8(chinese ? t.zh : t.en);
  }
  // Reached only when no entry matched. It logs on every such call, not once per id, so a mistyped
  // id in code that runs often fills the log with the same message.
  logError(QStringLiteral("no text for id ") + QString::fromUtf8(id));
  // Falling back to the id keeps a missing entry visible on screen as, say, "no_such_text" instead
  // of a blank label. The result is the same for both languages. A caller cannot detect a miss by
  // testing for an empty string, since the returned text is empty only if the id was.
  return QString::fromUtf8(id);
}

// Builds the complete table for one language, keyed by id: textMap(true) gives "首页" under
// menu_home and textMap(false) gives "Home". The language is fixed when the map is built, so after
// a language switch the caller has to build a new map; an old one keeps its old texts. Unlike
// appText, a lookup in the map has no fallback: QVariantMap::value returns an invalid QVariant for
// an unknown id, and nothing is logged.
QVariantMap textMap(bool chinese) {
  QVariantMap m;
  // QMap::insert replaces the value of an existing key, so with a repeated id the later entry
  // would win here, whereas appText would return the earlier one. Both sides of the pair are
  // decoded into QStrings of their own, so the map does not point back into the table.
  for (const TextPair& t : kTexts) m.insert(QString::fromUtf8(t.id), QString::fromUtf8(chinese ? t.zh : t.en));
  // The map is ordered by key, not by position in the table: about_slogan comes first although the
  // table opens with inner_error. Code that needs the table's own order has to use textTable.
  return m;
}

}  // namespace zelmio::app
