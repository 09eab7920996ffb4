/*
 * Holds the interface texts in Chinese and English and hands them out in three ways: the raw
 * table, one text by id, or a map of one language. All three read the same constant array, so a
 * text is added or changed in one place. The language is a flag on each call and is not remembered
 * here, so after a switch the caller has to ask again.
 */
#include "app/core/texts.h"

#include <array>
#include <cstring>

#include "app/core/app_log.h"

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
    // Ours, not the product's: the caption of the page that stands in for a
    // screen not built yet.
    TextPair{"placeholder_caption", "此页面尚在建设中", "This page is under construction"},
};

}  // namespace

// The view points into a constant array that lives as long as the program, so it may be kept. It
// is the one access that shows both languages and the table's order.
std::span<const TextPair> textTable() { return kTexts; }

// Searches from the top, so the first entry with the id wins; the map below would keep the last
// one, and ids must therefore be unique for the two to agree. The id must not be null, since
// strcmp reads it.
QString appText(const char* id, bool chinese) {
  for (const TextPair& t : kTexts) {
    // The literals are UTF-8, and a Latin-1 conversion would garble the Chinese ones.
    if (std::strcmp(t.id, id) == 0) return QString::fromUtf8(chinese ? t.zh : t.en);
  }
  // A missing id is no failure for the caller: it is logged, and the id itself is returned, so the
  // gap shows up on screen as a readable name and not as an empty label.
  logError(QStringLiteral("no text for id ") + QString::fromUtf8(id));
  return QString::fromUtf8(id);
}

// Builds a full copy on each call, sorted by id and not in table order. Looking up an unknown id
// in it gives an invalid value, without the log entry and the fallback of appText.
QVariantMap textMap(bool chinese) {
  QVariantMap m;
  for (const TextPair& t : kTexts) m.insert(QString::fromUtf8(t.id), QString::fromUtf8(chinese ? t.zh : t.en));
  return m;
}

}  // namespace zelmio::app
