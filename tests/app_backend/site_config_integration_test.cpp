// The site configuration against the fake backend: fetched once per version
// and read from its cache afterwards, a damaged cache thrown away, the
// platform rule file downloaded only when its MD5 differs and replaced only
// by a download that matches, and version texts that try to name other files.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/backend/host_failover.h"
#include "app/core/backend/site_config.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/local/test_support.h"
#include "app/core/state/holders.h"
#include "app/core/util/app_timing.h"
#include "tests/app_backend/fake_backend.h"
#include "tests/app_backend/wait.h"

using namespace zelmio::app;
using zelmio::app::testing::FakeBackend;
using zelmio::app::testing::waitFor;

namespace {

// Each test plays a sign-in against a local fake backend: it queues replies, lets a real
// SiteConfigLoader run to its callback, then compares the request log, the EngineSettings and the
// files left on disk. The log is emptied by each look at it, so a count covers what happened since
// the previous look. The backend and the generated payload key last for the whole class, while
// init() gives each test and each data row new folders and a new loader. The download tests call
// downloadFile directly, without a settings request.
const QString kSite = QStringLiteral("/api_v2/settings/site");
const QString kResolve = QStringLiteral("/domain/resolve");

// Lower-case hex, the form in which these tests announce an MD5 and compare it with the result of
// fileMd5.
QString md5Of(const QByteArray& b) {
  return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex());
}

// A missing file and an empty one both read as empty bytes, so tests that must tell them apart ask
// QFile::exists as well.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The parent folder is created first because a fresh documents folder has neither "conf" nor
// "acl". Opening for writing truncates, so shorter bytes leave no tail of the old content, and the
// file is closed on return, before the code under test reads it.
bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Every file below `dir`, relative to it, sorted.
QStringList filesBelow(const QString& dir) {
  QStringList out;
  // Hidden and system entries are included so that a temporary file with a leading dot would show
  // up too. A folder that does not exist gives an empty list.
  QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) out.append(QDir(dir).relativeFilePath(it.next()));
  // Directory iteration has no fixed order; the comparisons with literal lists need one.
  out.sort();
  return out;
}

}  // namespace

// The members are declared in the order they are built from each other: the failover takes the
// globals and preferences, the loader takes the failover. Destruction runs in reverse, so the
// loader goes first and the temporary folder after the objects that were given paths in it.
class SiteConfigIntegrationTest : public QObject {
  Q_OBJECT

 private:
  FakeBackend backend_;
  std::unique_ptr<QTemporaryDir> outer_;  // the documents folder lies inside it
  QString root_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<AppGlobals> globals_;
  std::unique_ptr<HostFailover> failover_;
  std::unique_ptr<SiteConfigLoader> loader_;

  QString mainUrl() { return backend_.instance(QStringLiteral("main")).url; }
  // The version goes into the name unchanged: "7" gives conf/sys_conf_7.conf below the documents
  // folder.
  QString cachePath(const QString& version) { return root_ + QStringLiteral("/conf/sys_conf_") + version + ".conf"; }
  QString aclPath() { return root_ + QStringLiteral("/acl/acl_platform.conf"); }

  // A complete settings object. Without `acl` the rule file's address and MD5 are empty texts, so
  // no rule file is written; `withDns` false leaves the "dns" part out altogether, which
  // missingParts() needs.
  QJsonObject siteData(const QJsonObject& acl = {}, bool withDns = true) {
    QJsonObject d{
        {"sys", QJsonObject{{"email", "help@example.org"}, {"telegram", "@help"}, {"web_side", "https://w.example"}}},
        {"control", QJsonObject{{"special_node_null_notice", true}, {"ios_pay", false}, {"risk_notify", true}}},
        {"version", QJsonObject{{"os", "win"}, {"version", "2.0"}, {"note", "n"}, {"url", "u"}, {"md5", "m"}}},
        {"backup", QJsonArray{mainUrl()}},
        {"acl", acl.isEmpty() ? QJsonObject{{"url", ""}, {"md5", ""}} : acl},
    };
    if (withDns) d.insert("dns", QJsonObject{{"secure", "doh://9.9.9.9:443#dns.quad9.net"}, {"bare", "9.9.9.9"}});
    return d;
  }

  // Runs one sign-in to its end. The loader's callback carries no value, so it is wrapped to
  // deliver true, and an empty result means the wait timed out. A failed QVERIFY here marks the
  // test failed but returns from this helper only; the caller runs on.
  void load(EngineSettings& settings, const QString& version) {
    auto done = waitFor<bool>(
        [&](std::function<void(bool)> cb) { loader_->loadSiteConfig(settings, 7, version, [cb] { cb(true); }); });
    QVERIFY(done);
  }

  // Counts by path alone, so host lookups in the log do not matter. It takes the log, so a second
  // call in a row gives 0 unless something new was requested.
  int sitePosts() {
    int n = 0;
    for (const QJsonValue& e : backend_.takeLog()) n += e.toObject().value("path").toString() == kSite;
    return n;
  }

 private slots:
  // The key comes first because the backend is started with it and must read and write the same
  // payloads as the loader. The two resolver settings installed along with it are the DNS defaults
  // that missingParts() expects later.
  void initTestCase() {
    const QByteArray key = testing::installGeneratedPayloadKey({
        {QString::fromLatin1(kPublicDohResolverSetting), "doh://192.0.2.53:443#dns.example"},
        {QString::fromLatin1(kPublicPlainResolverSetting), "192.0.2.53"},
    });
    const QString err = backend_.start({QStringLiteral("main")}, key);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    backend_.trustItsCa();
  }

  void init() {
    // Set again before each test because ruleFileDownloadLimits() shrinks the limits for the whole
    // process.
    scaleAppTimings(testing::kGenerousTimings);
    backend_.clear();
    // The resolver is the backend itself and names it as the only host.
    backend_.scenario("main", kResolve, {QJsonObject{{"data", QJsonArray{mainUrl()}}}}, true);
    // Replacing the old QTemporaryDir deletes its folder, so no cache or rule file carries over
    // from the previous row.
    outer_ = std::make_unique<QTemporaryDir>();
    root_ = outer_->filePath(QStringLiteral("Documents"));
    QVERIFY(QDir().mkpath(root_));
    // The preferences lie beside the documents folder, not in it, so a listing of root_ shows just
    // what the loader and the test wrote.
    prefs_ = std::make_unique<Preferences>(outer_->filePath(QStringLiteral("appdata")));
    globals_ = std::make_unique<AppGlobals>();
    // The current host and both resolvers are the fake backend, so a lookup is answered locally
    // whichever resolver is asked.
    globals_->currentHost = mainUrl();
    globals_->primaryResolver.set(mainUrl());
    globals_->secondaryResolver.set(mainUrl());
    failover_ = std::make_unique<HostFailover>(*globals_, *prefs_);
    loader_ = std::make_unique<SiteConfigLoader>(*failover_, root_);
  }

  void fetchedOnceThenCached() {
    backend_.scenario("main", kSite, {QJsonObject{{"data", siteData()}}});
    EngineSettings first;
    load(first, QStringLiteral("7"));
    QCOMPARE(sitePosts(), 1);
    // Built with the same parser the cache check uses below, so the comparisons are about what was
    // carried and stored. The DNS pair is also compared with literal texts, which pins which field
    // is the secure one.
    const SiteConfig expected = siteConfigFromJson(siteData()).value();
    QCOMPARE(first.siteConfig(), expected);
    QCOMPARE(first.platformDns(), (DnsPair{"doh://9.9.9.9:443#dns.quad9.net", "9.9.9.9"}));
    // The cache holds the settings in payload form.
    const QByteArray cached = readFile(cachePath("7"));
    QVERIFY(!cached.isEmpty());
    // The e-mail address stands in for the readable settings: finding it would mean the file was
    // written unencrypted.
    QVERIFY(!cached.contains("help@example.org"));
    // Decrypting and parsing the file again shows that the cache holds the complete settings, not
    // merely something unreadable.
    const QString plain = decryptFromBase64(QString::fromLatin1(cached)).value();
    QCOMPARE(siteConfigFromJson(parseJsonValue(plain.toUtf8()).value()).value(), expected);

    // Second sign-in with the same version: no request of any kind.
    EngineSettings second;
    load(second, QStringLiteral("7"));
    // The whole log is checked, not just the settings path, so a host lookup would fail this as
    // well. The earlier sitePosts() had already emptied it.
    QCOMPARE(backend_.takeLog().size(), 0);
    QCOMPARE(second.siteConfig(), expected);
    QCOMPARE(second.platformDns(), expected.dns);
    // A new version fetches again; the old file stays.
    load(second, QStringLiteral("8"));
    QCOMPARE(sitePosts(), 1);
    QVERIFY(QFile::exists(cachePath("7")));
    QVERIFY(QFile::exists(cachePath("8")));
  }

  void tamperedCacheDiscarded_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("one character changed") << 0;
    QTest::newRow("truncated") << 1;
    QTest::newRow("valid payload, not settings") << 2;
    QTest::newRow("empty") << 3;
  }

  void tamperedCacheDiscarded() {
    QFETCH(int, how);
    backend_.scenario("main", kSite, {QJsonObject{{"data", siteData()}}});
    EngineSettings s;
    // A real load writes the cache first, so each row damages a genuine file.
    load(s, QStringLiteral("7"));
    QCOMPARE(sitePosts(), 1);
    QByteArray bytes = readFile(cachePath("7"));
    // An 'A' becomes 'B' and anything else becomes 'A', so the character really changes and the
    // text still consists of Base64 characters.
    if (how == 0) bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == 'A' ? 'B' : 'A';
    // Base64 works in groups of four characters; cutting 8 removes two whole groups, so the rest
    // keeps a valid length and the damage has to be noticed later than that.
    if (how == 1) bytes.chop(8);
    // This one decrypts without error, but its "sys" part is empty, so the refusal must come from
    // reading the settings.
    if (how == 2) bytes = encryptToBase64(QStringLiteral("{\"sys\":{}}")).value().toLatin1();
    // An empty file is not the same as none: a missing cache leads to a request, an empty one is
    // thrown away without.
    if (how == 3) bytes.clear();
    QVERIFY(writeFile(cachePath("7"), bytes));

    EngineSettings fresh;
    const SiteConfig before = fresh.siteConfig();
    load(fresh, QStringLiteral("7"));
    // The sign-in that finds the damage sends nothing and ends with its settings unchanged; it
    // just removes the file. Fetching is left to the next sign-in.
    QCOMPARE(backend_.takeLog().size(), 0);
    QVERIFY(!QFile::exists(cachePath("7")));
    QCOMPARE(fresh.siteConfig(), before);
    // The next sign-in fetches and caches again.
    load(fresh, QStringLiteral("7"));
    QCOMPARE(sitePosts(), 1);
    QVERIFY(QFile::exists(cachePath("7")));
  }

  // The platform rule file: downloaded only when its MD5 differs, replaced
  // only by a download that matches the announced MD5.
  void platformRuleFile_data() {
    QTest::addColumn<QByteArray>("local");   // "" for no local file
    QTest::addColumn<QByteArray>("served");  // what the server sends
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("announced");  // whose MD5 the settings announce; "" for none
    QTest::addColumn<bool>("downloads");
    QTest::addColumn<QByteArray>("after");  // the local file afterwards
    QTest::addColumn<bool>("cached");
    // Both texts have the same length, so a comparison by size could not tell a stale file from a
    // new one.
    const QByteArray oldRules("[Rule]\nDOMAIN,old.example,PROXY\n");
    const QByteArray newRules("[Rule]\nDOMAIN,new.example,PROXY\n");
    QTest::newRow("no local file") << QByteArray() << newRules << 200 << newRules << true << newRules << true;
    QTest::newRow("stale local file") << oldRules << newRules << 200 << newRules << true << newRules << true;
    QTest::newRow("206 counts as complete") << oldRules << newRules << 206 << newRules << true << newRules << true;
    QTest::newRow("up to date: no download") << newRules << newRules << 200 << newRules << false << newRules
                                              << true;
    // The address is still given in this row, so the missing MD5 alone is what stops the download.
    QTest::newRow("no MD5 announced: never") << oldRules << newRules << 200 << QByteArray() << false << oldRules
                                              << true;
    // A failed rule download also leaves the settings uncached, as in the two rows below, so the
    // next sign-in asks again and gets another try at the rules.
    QTest::newRow("wrong MD5 keeps the old file")
        << oldRules << QByteArray("evil") << 200 << newRules << true << oldRules << false;
    // The body sent with the 404 does match the announced MD5, so the status alone must refuse it.
    QTest::newRow("404 keeps the old file") << oldRules << newRules << 404 << newRules << true << oldRules << false;
    QTest::newRow("204 is no download") << oldRules << QByteArray() << 204 << newRules << true << oldRules << false;
  }

  void platformRuleFile() {
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, served);
    QFETCH(int, status);
    QFETCH(QByteArray, announced);
    QFETCH(bool, downloads);
    QFETCH(QByteArray, after);
    QFETCH(bool, cached);
    if (!local.isEmpty()) QVERIFY(writeFile(aclPath(), local));
    backend_.serveFile(QStringLiteral("/platform.conf"), served, status);
    const QString url = backend_.httpUrl() + QStringLiteral("/platform.conf");
    // No announcement means an empty text, not the MD5 of zero bytes, which would be an ordinary
    // 32-digit value.
    const QJsonObject acl{{"url", url}, {"md5", announced.isEmpty() ? QString() : md5Of(announced)}};
    backend_.scenario("main", kSite, {QJsonObject{{"data", siteData(acl)}}});

    EngineSettings s;
    load(s, QStringLiteral("7"));
    int gets = 0;
    // The rule file is fetched with GET and the other requests are not, so the method is enough to
    // count downloads.
    for (const QJsonValue& e : backend_.takeLog()) gets += e.toObject().value("method").toString() == "GET";
    QCOMPARE(gets, downloads ? 1 : 0);
    QCOMPARE(readFile(aclPath()), after);
    QCOMPARE(QFile::exists(cachePath("7")), cached);
    // Nothing half-written is left beside the rule file.
    QCOMPARE(filesBelow(root_ + QStringLiteral("/acl")), QStringList{QStringLiteral("acl_platform.conf")});
  }

  // A download that never ends quietly, or is far too large, fails in time.
  void ruleFileDownloadLimits() {
    scaleAppTimings(0.0001);  // 30 minutes become 180 ms
    QVERIFY(writeFile(aclPath(), "old"));
    // waitFor allows two minutes, far more than the scaled limit, so an answer here comes from the
    // download giving up by itself. The outer optional says whether the callback came, the inner
    // expected whether the download succeeded.
    auto d = waitFor<std::expected<void, BException>>([&](auto cb) {
      downloadFile(backend_.silentUrl() + QStringLiteral("/x"), aclPath(), md5Of("new"), cb);
    });
    QVERIFY(d && !d->has_value());
    QCOMPARE(d->error(), BException::netErr);
    // An address of a local file ends in the same netErr as a timeout and leaves the rule file as
    // it was.
    d = waitFor<std::expected<void, BException>>(
        [&](auto cb) { downloadFile(QStringLiteral("file:///etc/hostname"), aclPath(), md5Of("new"), cb); });
    QVERIFY(d && !d->has_value());
    QCOMPARE(d->error(), BException::netErr);
    QCOMPARE(readFile(aclPath()), QByteArray("old"));
  }

  // The size cap and the redirect policy of the rule-file download. Every
  // row announces the MD5 of what the final address serves, so a refusal can
  // only come from the cap or the policy; a refused download leaves the old
  // file, and nothing half-written beside it.
  void ruleFileDownloadPolicy_data() {
    QTest::addColumn<qint64>("size");          // bytes the final address serves
    QTest::addColumn<int>("hops");             // redirects before it
    QTest::addColumn<QString>("firstScheme");  // of the first address and every hop
    QTest::addColumn<QString>("finalScheme");  // of the final address
    QTest::addColumn<bool>("accepted");
    const QString http = QStringLiteral("http");
    const QString https = QStringLiteral("https");
    // The cap is inclusive: exactly kMaxDownloadBytes is accepted, one byte more is refused.
    QTest::newRow("exactly the cap") << kMaxDownloadBytes << 0 << http << http << true;
    QTest::newRow("one byte over the cap") << kMaxDownloadBytes + 1 << 0 << http << http << false;
    QTest::newRow("over the cap behind a redirect") << kMaxDownloadBytes + 1 << 1 << https << https << false;
    QTest::newRow("one redirect") << qint64(4096) << 1 << https << https << true;
    QTest::newRow("five redirects") << qint64(4096) << 5 << https << https << true;
    // Five redirects are the most that is followed; this row and the one above stand on either
    // side of that limit.
    QTest::newRow("six redirects") << qint64(4096) << 6 << https << https << false;
    QTest::newRow("http to https") << qint64(4096) << 1 << http << https << true;
    QTest::newRow("https to http") << qint64(4096) << 1 << https << http << false;
    // Five redirects are within the count, so only the step down to http can refuse this one.
    QTest::newRow("https to http as the fifth redirect") << qint64(4096) << 5 << https << http << false;
  }

  void ruleFileDownloadPolicy() {
    QFETCH(qint64, size);
    QFETCH(int, hops);
    QFETCH(QString, firstScheme);
    QFETCH(QString, finalScheme);
    QFETCH(bool, accepted);
    const QString httpBase = backend_.httpUrl();
    const QString httpsBase = mainUrl();
    auto base = [&](const QString& scheme) { return scheme == QLatin1String("http") ? httpBase : httpsBase; };

    const QByteArray old("[Rule]\nDOMAIN,old.example,PROXY\n");
    QVERIFY(writeFile(aclPath(), old));
    backend_.serveFilledFile(QStringLiteral("/final.conf"), size);
    QString next = base(finalScheme) + QStringLiteral("/final.conf");
    // Built from the end, because each redirect must already know its target. With two hops, /hop2
    // points to the final address, /hop1 to /hop2, and `next` ends as /hop1, where the download
    // starts. With no hops it stays the final address.
    for (int i = hops; i >= 1; --i) {
      const QString path = QStringLiteral("/hop") + QString::number(i);
      // Odd hops answer 302 and even ones 301, so longer chains pass through both kinds.
      backend_.serveRedirect(path, next, i % 2 ? 302 : 301);
      next = base(firstScheme) + path;
    }
    // The MD5 of `size` bytes of 'A' must equal that of the filled file; the accepted rows would
    // fail if the two differed.
    const QString md5 = md5Of(QByteArray(size, 'A'));

    auto d = waitFor<std::expected<void, BException>>(
        [&](auto cb) { downloadFile(next, aclPath(), md5, cb); });
    QVERIFY(d);
    QCOMPARE(d->has_value(), accepted);
    if (accepted) {
      QCOMPARE(fileMd5(aclPath()).value_or(QString()), md5);
      QCOMPARE(QFileInfo(aclPath()).size(), size);
    } else {
      QCOMPARE(d->error(), BException::netErr);
      QCOMPARE(readFile(aclPath()), old);
    }
    QCOMPARE(filesBelow(root_ + QStringLiteral("/acl")), QStringList{QStringLiteral("acl_platform.conf")});
    // Every hop was asked once, in order; the final address only when the
    // policy let the download reach it.
    QStringList paths;
    for (const QJsonValue& e : backend_.takeLog()) paths.append(e.toObject().value("path").toString());
    QStringList expected;
    // With six hops the sixth address is still asked, since reaching it takes five redirects; it
    // is its own redirect that is refused.
    for (int i = 1; i <= std::min(hops, 6); ++i) expected.append(QStringLiteral("/hop") + QString::number(i));
    // The hops share the first scheme, so a change to http can happen only at the last redirect:
    // the hops are all asked, the final address is not. A file over the cap is different, because
    // its size shows only once the final address has been asked.
    const bool downgrade = hops > 0 && firstScheme == QLatin1String("https") && finalScheme == QLatin1String("http");
    if (hops <= 5 && !downgrade) expected.append(QStringLiteral("/final.conf"));
    QCOMPARE(paths, expected);
  }

  // Version texts that would name a file elsewhere, or no file at all, are
  // never used as names: nothing is written outside the documents folder.
  void unsafeVersions_data() {
    QTest::addColumn<QString>("version");
    // With prefix and ending this would be an ordinary name, sys_conf_...conf, yet it is refused:
    // the version is judged by itself, before a name is made of it.
    QTest::newRow("parent") << "..";
    QTest::newRow("self") << ".";
    QTest::newRow("climbs out") << "../../evil";
    QTest::newRow("absolute") << "/tmp/evil";
    QTest::newRow("backslash") << "..\\evil";
    QTest::newRow("separator") << "a/b";
    QTest::newRow("empty") << "";
    QTest::newRow("too long") << QString(65, u'7');
    // The length is given because a conversion up to the first NUL would leave just "7", an
    // accepted version. Three characters are meant: '7', NUL and 'x'.
    QTest::newRow("nul") << QString::fromUtf8("7\0x", 3);
    QTest::newRow("space") << "7 8";
  }

  void unsafeVersions() {
    QFETCH(QString, version);
    backend_.scenario("main", kSite, {QJsonObject{{"data", siteData()}}});
    EngineSettings s;
    load(s, version);
    // The settings still arrive; only the cache is not written.
    QCOMPARE(sitePosts(), 1);
    QCOMPARE(s.siteConfig(), siteConfigFromJson(siteData()).value());
    QStringList beside = QDir(outer_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // This sort is case-sensitive and puts "Documents" before "appdata", whatever order the
    // listing came in.
    beside.sort();
    QCOMPARE(beside, (QStringList{"Documents", "appdata"}));
    // Nothing inside the documents folder either: a refused version is not cached under some
    // replacement name.
    QCOMPARE(filesBelow(root_), QStringList());
  }

  void safeVersionsCached_data() {
    QTest::addColumn<QString>("version");
    QTest::newRow("dotted") << "1.2.3";
    QTest::newRow("dashes") << "v-7_b";
    // The longest accepted length; unsafeVersions_data() has 65 as the first one refused.
    QTest::newRow("64 characters") << QString(64, u'a');
    // Three dots pass, while "." and ".." as the whole version do not.
    QTest::newRow("leading dots") << "...";
  }

  void safeVersionsCached() {
    QFETCH(QString, version);
    EngineSettings s;
    load(s, version);
    // The whole tree is compared, so the version must appear in the name unchanged and no second
    // file may lie beside it.
    QCOMPARE(filesBelow(root_), QStringList{QStringLiteral("conf/sys_conf_") + version + ".conf"});
  }

  // Replies that leave the held settings as they were, and cache nothing.
  void unusableReplies_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::newRow("refusal") << QJsonObject{{"code", 1001}, {"msg", "no"}};
    QTest::newRow("code 5 without data") << QJsonObject{{"code", 5}, {"data", QJsonValue()}};
    QTest::newRow("sys without web_side")
        << QJsonObject{{"data", QJsonObject{{"sys", QJsonObject{{"email", "e"}, {"telegram", "t"}}}}}};
    // A "control" part that is present but incomplete spoils the whole reply, while an absent one
    // takes its defaults, as missingParts() shows.
    QTest::newRow("control incomplete")
        << QJsonObject{{"data", QJsonObject{{"sys", QJsonObject{{"email", "e"}, {"telegram", "t"}, {"web_side", "w"}}},
                                            {"control", QJsonObject{{"ios_pay", true}}}}}};
    QTest::newRow("backup entry a number")
        << QJsonObject{{"data", QJsonObject{{"sys", QJsonObject{{"email", "e"}, {"telegram", "t"}, {"web_side", "w"}}},
                                            {"backup", QJsonArray{1}}}}};
    QTest::newRow("garbage") << QJsonObject{{"raw", "!!"}};
    QTest::newRow("status 500") << QJsonObject{{"status", 500}};
  }

  void unusableReplies() {
    QFETCH(QJsonObject, reply);
    backend_.scenario("main", kSite, {reply});
    EngineSettings s;
    // Taken before the load, so the test holds whatever values a new EngineSettings starts with.
    const SiteConfig before = s.siteConfig();
    const DnsPair dnsBefore = s.platformDns();
    load(s, QStringLiteral("7"));
    QCOMPARE(s.siteConfig(), before);
    QCOMPARE(s.platformDns(), dnsBefore);
    QVERIFY(!QFile::exists(cachePath("7")));
  }

  // Parts that may be missing take their defaults; a missing version keeps
  // an earlier one.
  void missingParts() {
    QJsonObject data = siteData({}, false);
    data.remove("version");
    data.remove("control");
    // Two replies in order: the complete one for the first load, the reduced one for the second.
    backend_.scenario("main", kSite, {QJsonObject{{"data", siteData()}}, QJsonObject{{"data", data}}});
    EngineSettings s;
    load(s, QStringLiteral("7"));
    // The version must differ from the first load's, or the cache for "7" would answer and the
    // reduced reply would never be asked for.
    load(s, QStringLiteral("8"));
    QCOMPARE(s.platformDns(), (DnsPair{"doh://192.0.2.53:443#dns.example", "192.0.2.53"}));
    QVERIFY(s.siteConfig().version.has_value());
    QCOMPARE(s.siteConfig().version->version, QStringLiteral("2.0"));
    // Unlike the version, the control flags are not carried over from the first reply.
    QCOMPARE(s.siteConfig().control, SiteControlFlags{});
  }
};

// Creates an application object without a GUI; waitFor() needs it to run the event loop.
QTEST_GUILESS_MAIN(SiteConfigIntegrationTest)
#include "site_config_integration_test.moc"
