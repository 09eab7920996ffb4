/*
 * Backs the settings page and the network dialogs: it reads and stores the proxy model, run mode,
 * DNS choice and server address. The two models share one SignInContext, which they point to but
 * do not own, and reach preferences, notices, router and engine settings through it. A choice is
 * checked, then stored, then reported. A new proxy mode also goes straight to the engine settings,
 * a DNS choice asks for a restart, and a new server address ends in a request to quit.
 */
#include "app/core/pages/settings_page.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "app/core/local/payload_cipher.h"
#include "app/core/pages/dns_presets.h"
#include "app/core/pages/sign_in.h"
#include "app/core/util/app_log.h"
#include "app/core/util/app_timing.h"

namespace zelmio::app {
namespace {

SignInContext* requireContext(SignInContext* ctx) {
  if (!ctx) logError(QStringLiteral("a settings model was made before the run's context"));
  return ctx;
}

// No resolver address comes near this; longer input is refused before parsing.
constexpr qsizetype kMaxServerAddressLength = 2048;

}  // namespace

ProxyMode readProxyModel(const Preferences& prefs) { return proxyModeFromPref(prefs.text(pref::kProxyModel)); }

WindowsRunMode readRunMode(const Preferences& prefs) { return runModeFromPref(prefs.text(pref::kRunMode)); }

std::optional<QString> readDnsAddr(const Preferences& prefs) { return prefs.text(pref::kDnsAddr); }

// A mode without a label is refused before the store is touched, so the earlier choice stays.
bool saveProxyModel(Preferences& prefs, ProxyMode mode) {
  const QString label = proxyModeLabel(mode);
  if (label.isEmpty()) return false;
  return prefs.setText(pref::kProxyModel, label);
}

// Stores any key as given; chooseDns checks it against the presets first.
bool saveDnsAddr(Preferences& prefs, const QString& key) { return prefs.setText(pref::kDnsAddr, key); }

bool isAcceptedServerAddress(const QString& text) {
  if (text.isEmpty() || text.size() > kMaxServerAddressLength || !text.contains(u'.')) return false;
  // The address is asked for the API hosts, so it must be as private as they
  // are: https only, a host of its own, nothing the request would drop.
  if (!text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) return false;
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
         url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

// Encrypts before storing. When that fails nothing is written, so an address stored earlier stays
// in use.
bool saveResolveHost(Preferences& prefs, const QString& text) {
  auto payload = encryptToBase64(text);
  if (!payload) {
    logError(QStringLiteral("cannot store the server address"), payload.error());
    return false;
  }
  return prefs.setText(pref::kResolveHost, *payload);
}

// ---- Settings page ----

SettingsPageModel::SettingsPageModel(QObject* parent)
    : SettingsPageModel(*requireContext(activeSignInContext()), parent) {}

SettingsPageModel::SettingsPageModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {
  // The marked model follows every change of the held mode, the connect
  // page's picker included.
  connect(&ctx_->root.engineSettings(), &EngineSettings::changed, this, &SettingsPageModel::changed);
}

// Comes from the engine settings and not from the preferences, so it shows the mode held now even
// if storing it failed.
int SettingsPageModel::proxyMode() const { return proxyModeCode(ctx_->root.engineSettings().config().ctl.proxy_mode); }

QVariantList SettingsPageModel::dnsOptions() const {
  QVariantList out;
  for (const QString& key : dnsPresetKeys()) {
    // name is built from the key, so a preset "ali" gives "dns_name_ali"; a new preset needs a
    // text under that pattern.
    out.append(QVariantMap{{QStringLiteral("key"), key},
                           {QStringLiteral("name"), QStringLiteral("dns_name_") + key},
                           {QStringLiteral("bare"), dnsPreset(key).bare}});
  }
  return out;
}

void SettingsPageModel::start() {
  QPointer<SettingsPageModel> self(this);
  // Read in a later turn, so the page can be drawn first. No mark is shown for a DNS choice that
  // was never stored.
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->dnsKey_ = readDnsAddr(self->ctx_->prefs).value_or(QString());
    emit self->changed();
  });
}

void SettingsPageModel::chooseProxyMode(int code) {
  // Only these three can be chosen; the code of DIRECT is logged and dropped although
  // saveProxyModel would store it.
  for (ProxyMode m : {ProxyMode::GLOBAL_PROXY, ProxyMode::AUTO_WHITE, ProxyMode::AUTO_DNS}) {
    if (proxyModeCode(m) != code) continue;
    // A failed save is only logged: the mode still takes effect below, but the next read of the
    // preferences gives the old one.
    if (!saveProxyModel(ctx_->prefs, m)) logError(QStringLiteral("the proxy model was not stored"));
    ctx_->root.engineSettings().setProxyMode(m);
    return;
  }
  logError(QStringLiteral("not a proxy model the settings page offers: ") + QString::number(code));
}

void SettingsPageModel::chooseDns(const QString& key) {
  if (key.isEmpty() || key == dnsKey_) return;
  if (!dnsPresetKeys().contains(key)) {
    // Cut to 32 characters so that an unknown key of any length cannot flood the log.
    logError(QStringLiteral("not a DNS choice: ") + key.left(32));
    return;
  }
  if (!saveDnsAddr(ctx_->prefs, key)) {
    ctx_->overlay.showError(ctx_->text("failed"));
    return;
  }
  // Set only after the save, so the marked choice stays the stored one when storing fails.
  dnsKey_ = key;
  emit changed();
  ctx_->overlay.showSuccess(ctx_->text("edit_restart_needed"));
}

void SettingsPageModel::back() {
  // The last page is never popped, so the router is not left without one.
  if (ctx_->root.router().stack().size() > 1) ctx_->root.router().pop();
}

// ---- Network dialogs ----

NetworkDialogsModel::NetworkDialogsModel(QObject* parent)
    : NetworkDialogsModel(*requireContext(activeSignInContext()), parent) {}

NetworkDialogsModel::NetworkDialogsModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

void NetworkDialogsModel::setAddress(const QString& v) {
  if (address_ == v) return;
  address_ = v;
  emit changed();
}

QString NetworkDialogsModel::supportEmail() const { return ctx_->root.engineSettings().siteConfig().sys.email; }
QString NetworkDialogsModel::supportTelegram() const {
  return ctx_->root.engineSettings().siteConfig().sys.telegram;
}

void NetworkDialogsModel::open(const QString& dialog) {
  // One name is held, so one dialog is open at a time: confirming "networkError" replaces it with
  // "serverAddress".
  dialog_ = dialog;
  emit changed();
}

void NetworkDialogsModel::showNetworkErrorDialog() { open(QStringLiteral("networkError")); }
void NetworkDialogsModel::showServerAddressDialog() { open(QStringLiteral("serverAddress")); }
void NetworkDialogsModel::cancel() { open(QString()); }

void NetworkDialogsModel::confirmNetworkError() { showServerAddressDialog(); }

void NetworkDialogsModel::outsideTapped() {
  // A tap outside closes the address dialog only; the network error has to be answered.
  if (dialog_ == QLatin1String("serverAddress")) cancel();
}

void NetworkDialogsModel::confirmServerAddress() {
  const QString text = address_.trimmed();
  const int toastMs = static_cast<int>(appTimings().noticeDuration.count());
  // On either failure the dialog and the typed text stay, so the user can correct the address and
  // confirm again.
  if (!isAcceptedServerAddress(text)) {
    ctx_->overlay.showToast(ctx_->text("host_format_error"), toastMs);
    return;
  }
  if (!saveResolveHost(ctx_->prefs, text)) {
    ctx_->overlay.showToast(ctx_->text("failed"), toastMs);
    return;
  }
  ctx_->overlay.showToast(ctx_->text("new_host_set"), toastMs);
  // The dialog stays until the application closes; the next start asks the
  // new address first.
  SignInContext* c = ctx_;
  // Captures the context and not this, with c->dialogs as the receiver, so the quit request still
  // comes if this model is destroyed during the delay.
  QTimer::singleShot(appTimings().quitAfterNewHost, &c->dialogs, [c] { emit c->dialogs.quitRequested(); });
}

}  // namespace zelmio::app
