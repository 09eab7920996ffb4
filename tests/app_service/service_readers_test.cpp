// The application's engine configuration, environment and line records go
// through the service's own readers unchanged in meaning, and the rule folder
// that the first start prepares loads in the service without a complaint.

// The service's headers come before Qt's, whose `emit` keyword would
// otherwise rewrite the runtime's own emit calls.
#include "core/acl/load.h"
#include "core/context/config.h"
#include "service/environment.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/local/rule_files.h"
#include "app/core/local/test_support.h"
#include "app/core/pages/sign_in.h"
#include "app/core/state/account_state.h"
#include "app/core/state/engine_settings.h"

using namespace zelmio::app;
namespace engine = zelmio::core::engine;

namespace {

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

class ServiceReadersTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { testing::installGeneratedPayloadKey(); }

  void configReadsAsWritten_data() {
    QTest::addColumn<int>("variant");
    QTest::newRow("fresh") << 0;
    QTest::newRow("after a welcome start") << 1;
    QTest::newRow("every field changed") << 2;
  }
  void configReadsAsWritten() {
    QFETCH(int, variant);
    EngineSettings s;
    if (variant >= 1) {
      s.addWhiteHost(QStringLiteral("https://api.example.com"));
      s.addWhiteHost(QStringLiteral("https://203.0.113.9:8443"));
      s.setSettingDns(QStringLiteral("doh://223.5.5.5:443#dns.alidns.com"), QStringLiteral("223.5.5.5"));
    }
    if (variant >= 2) {
      s.setProxyMode(ProxyMode::GLOBAL_PROXY);
      s.setReportFlow(false);
      s.config().acl.geoip_name.reset();
      s.addWhiteHost(QStringLiteral("https://odd|host.example"));
    }
    const QString text = configToJson(s.config()).text(OrderedJson::Pipe::Escaped);
    auto read = engine::read_config(utf8(text));
    QVERIFY2(read, read ? "" : read.error().display().c_str());
    const Config& c = s.config();
    QCOMPARE(read->log.level, std::string("debug"));
    QCOMPARE(read->acl.main_rule_name, std::string("acl_auto_white.conf"));
    QCOMPARE(read->acl.manual_rule_name.value_or(""), std::string("acl_manual.conf"));
    QCOMPARE(read->acl.platform_rule_name.value_or(""), std::string("acl_platform.conf"));
    QCOMPARE(read->acl.geoip_name.has_value(), c.acl.geoip_name.has_value());
    QCOMPARE(read->acl.white_host.has_value(), c.acl.white_host.has_value());
    if (c.acl.white_host) {
      QCOMPARE(int(read->acl.white_host->size()), int(c.acl.white_host->size()));
      for (int i = 0; i < c.acl.white_host->size(); ++i) {
        QCOMPARE(QString::fromStdString((*read->acl.white_host)[std::size_t(i)]), c.acl.white_host->at(i));
      }
    }
    QCOMPARE(QString::fromStdString(read->dns.platform.secure), c.dns.platform.secure);
    QCOMPARE(read->dns.setting.has_value(), c.dns.setting.has_value());
    if (c.dns.setting) QCOMPARE(QString::fromStdString(read->dns.setting->bare), c.dns.setting->bare);
    QCOMPARE(read->dns.local_dns.strategy, std::string("fake_dns"));
    QCOMPARE(read->ctl.report_flow, c.ctl.report_flow);
    QCOMPARE(read->ctl.report_log, false);
    QCOMPARE(int(read->ctl.proxy_mode), proxyModeCode(c.ctl.proxy_mode));
  }

  void environmentReadsAsWritten() {
    AppGlobals g;
    g.currentHost = QStringLiteral("https://api.example.com");
    g.device.did = QStringLiteral("dev|9");
    g.device.host = QStringLiteral("pc|1");
    g.device.platform = FPlatform::WIN;
    g.device.version = QStringLiteral("10.0");
    g.device.app_version = QStringLiteral("1.0.0");
    g.device.app_sign = QStringLiteral("eth0");
    AccountState account;
    UserProfile p;
    p.uid = 42;
    p.flow = 1024000;
    p.pflow = -3;
    account.setUserProfile(p);
    account.setLoginSecret(QStringLiteral("secret-7"));
    const QString text = surfaceEnvToJson(g, account, QStringLiteral("/home/u/Documents")).text(OrderedJson::Pipe::Escaped);
    auto env = zelmio::service::read_surface_env(utf8(text));
    QVERIFY2(env, env ? "" : env.error().display().c_str());
    QCOMPARE(env->host, std::string("https://api.example.com"));
    QCOMPARE(env->rpath, std::string("/home/u/Documents"));
    QCOMPARE(env->token, std::string("secret-7"));
    QCOMPARE(env->user.uid, 42);
    QCOMPARE(env->user.flow, 1024000);
    QCOMPARE(env->user.pflow, -3);
    QCOMPARE(env->device.did, std::string("dev|9"));
    QCOMPARE(env->device.host, std::string("pc|1"));
    // Without a login secret the token is an empty text, still readable.
    AccountState none;
    auto empty = zelmio::service::read_surface_env(utf8(surfaceEnvToJson(g, none, QStringLiteral("/d")).text()));
    QVERIFY(empty);
    QCOMPARE(empty->token, std::string());
  }

  void outboundReadsAsWritten() {
    SpecialLine l;
    l.id = 7;
    l.package_name = QStringLiteral("Pro");
    l.country = QStringLiteral("us");
    l.link = QStringLiteral("enc://abc|def");
    const QString text = outboundToJson(outboundFromSpecialLine(l)).text(OrderedJson::Pipe::Escaped);
    auto read = engine::read_outbound(utf8(text));
    QVERIFY2(read, read ? "" : read.error().display().c_str());
    QCOMPARE(read->id, 7);
    QCOMPARE(read->tag, std::string("p_7"));
    QCOMPARE(read->type, std::string("special"));
    QCOMPARE(read->settings, std::string("enc://abc|def"));
  }

  // The packaged rule files and database load in the service as the
  // configuration names them, without a single diagnostic.
  void preparedRuleFolderLoads() {
    QTemporaryDir dir;
    QVERIFY(prepareRuleFiles(dir.path()));
    EngineSettings s;
    s.addWhiteHost(QStringLiteral("https://api.example.com"));
    auto config = engine::read_config(utf8(configToJson(s.config()).text(OrderedJson::Pipe::Escaped)));
    QVERIFY(config);
    std::vector<std::string> diagnostics;
    auto rules = zelmio::core::acl::load_acl_rules(utf8(dir.path()), config->acl, &diagnostics);
    QVERIFY2(rules, rules ? "" : rules.error().c_str());
    for (const std::string& d : diagnostics) qWarning("%s", d.c_str());
    QVERIFY(diagnostics.empty());
    QVERIFY(!(*rules)->ipv4_rules().empty());
    QVERIFY((*rules)->white_hosts().has_value());
  }
};

QTEST_GUILESS_MAIN(ServiceReadersTest)
#include "service_readers_test.moc"
