/*
 * Turns the server's site settings into a SiteConfig, applies them to the holder and caches them
 * by version. loadSiteConfig drives it: an existing cache file of the version is decrypted and
 * merged without network use; otherwise the hosts are resolved, the settings are fetched, merged
 * and written encrypted, and the platform ACL is downloaded when its MD5 differs. Parsing
 * completes before merging, so bad input leaves the held settings as they were. The later steps
 * run in callbacks that hold the loader by pointer, so it must live until done is called.
 */
#include "app/core/backend/site_config.h"

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QPointer>
#include <QSaveFile>
#include <QUrl>

#include "app/core/backend/host_failover.h"
#include "app/core/backend/http_exchange.h"
#include "app/core/local/app_globals.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/util/app_timing.h"

namespace zelmio::app {
namespace {

const QString kPlatformAclName = QStringLiteral("acl_platform.conf");

FormatError partError(const char* part) {
  return FormatError{QStringLiteral("missing or mistyped key: ") + QLatin1String(part)};
}

bool absent(const QJsonValue& v) { return v.isUndefined() || v.isNull(); }

// Reads a part that is present; an absent (or null) part keeps its default.
template <class Read>
std::optional<FormatError> readPart(const QJsonObject& o, const char* name, Read&& read) {
  const QJsonValue v = o.value(QLatin1String(name));
  if (absent(v)) return std::nullopt;
  if (!v.isObject()) return partError(name);
  const QJsonObject part = v.toObject();
  RecordReader r(part, QLatin1String(name) + u'.');
  read(r);
  // The error is looked at after read has gone through its fields, so some targets may already be
  // assigned when this fails; siteConfigFromJson then drops its whole result.
  return r.error();
}

// toHex() gives lower-case digits and the comparisons are of exact text, so an expected MD5 has to
// be in lower case.
QString hex(const QByteArray& digest) { return QString::fromLatin1(digest.toHex()); }

}  // namespace

DnsPair defaultDnsPair(const AppSettings& s) {
  // Public resolvers of an outside party; a deployment may name others.
  return DnsPair{
      s.text(QString::fromLatin1(kPublicDohResolverSetting), QStringLiteral("doh://1.1.1.1:443#cloudflare-dns.com")),
      s.text(QString::fromLatin1(kPublicPlainResolverSetting), QStringLiteral("1.1.1.1")),
  };
}

SiteConfig defaultSiteConfig(const AppSettings& s) {
  SiteConfig c;
  c.sys.email = s.text(QString::fromLatin1(kSupportEmailSetting), QStringLiteral("support@example.com"));
  c.sys.telegram = s.text(QString::fromLatin1(kSupportTelegramSetting), QStringLiteral("@zelmio_support"));
  c.sys.web_side = s.text(QString::fromLatin1(kWebsiteAddressSetting), QStringLiteral("https://www.example.com"));
  c.dns = defaultDnsPair(s);
  return c;
}

std::expected<SiteConfig, FormatError> siteConfigFromJson(const QJsonValue& json) {
  if (!json.isObject()) return std::unexpected(FormatError{QStringLiteral("site settings are not an object")});
  const QJsonObject o = json.toObject();
  SiteConfig c;
  // Set before the parts are read, so a reply without a dns part keeps this pair.
  c.dns = defaultDnsPair(appSettings());

  // readPart lets a missing part pass, but sys is required, so it is tested on its own first.
  if (!o.value(QLatin1String("sys")).isObject()) return std::unexpected(partError("sys"));
  auto e = readPart(o, "sys", [&](RecordReader& r) {
    c.sys.email = r.text("email");
    c.sys.telegram = r.text("telegram");
    c.sys.web_side = r.text("web_side");
  });
  // The parts are read in turn until one fails, so with errors in both control and acl the one in
  // control is reported.
  if (!e) e = readPart(o, "control", [&](RecordReader& r) {
    c.control.special_node_null_notice = r.flag("special_node_null_notice");
    c.control.ios_pay = r.flag("ios_pay");
    c.control.risk_notify = r.flag("risk_notify");
  });
  if (!e) e = readPart(o, "version", [&](RecordReader& r) {
    c.version = AppVersionInfo{r.text("os"), r.text("version"), r.text("note"), r.text("url"), r.text("md5")};
  });
  if (!e) e = readPart(o, "acl", [&](RecordReader& r) {
    c.acl.url = r.text("url");
    c.acl.md5 = r.text("md5");
  });
  if (!e) e = readPart(o, "dns", [&](RecordReader& r) {
    c.dns.secure = r.text("secure");
    c.dns.bare = r.text("bare");
  });
  if (e) return std::unexpected(*e);

  if (const QJsonValue v = o.value(QLatin1String("backup")); !absent(v)) {
    if (!v.isArray()) return std::unexpected(partError("backup"));
    for (const QJsonValue& entry : v.toArray()) {
      // One entry that is not text refuses the whole reply: ["a", 3] gives an error, not a list
      // with just "a".
      if (!entry.isString()) return std::unexpected(partError("backup"));
      c.backup.append(entry.toString());
    }
  }
  return c;
}

// Writes the form that siteConfigFromJson reads, since the cache goes out here and comes back
// there; a key renamed in one has to be renamed in the other. The DNS pair is written even when it
// came from the defaults, so a cached version keeps the pair that was in force when it was
// fetched.
OrderedJson siteConfigToJson(const SiteConfig& c) {
  OrderedJson version;
  if (c.version) {
    version = OrderedJson::Object{
        {QStringLiteral("os"), c.version->os},       {QStringLiteral("version"), c.version->version},
        {QStringLiteral("note"), c.version->note},   {QStringLiteral("url"), c.version->url},
        {QStringLiteral("md5"), c.version->md5},
    };
  }
  OrderedJson::Array backup;
  for (const QString& h : c.backup) backup.emplace_back(h);
  return OrderedJson::Object{
      {QStringLiteral("sys"), OrderedJson::Object{{QStringLiteral("email"), c.sys.email},
                                                  {QStringLiteral("telegram"), c.sys.telegram},
                                                  {QStringLiteral("web_side"), c.sys.web_side}}},
      {QStringLiteral("control"),
       OrderedJson::Object{{QStringLiteral("special_node_null_notice"), c.control.special_node_null_notice},
                           {QStringLiteral("ios_pay"), c.control.ios_pay},
                           {QStringLiteral("risk_notify"), c.control.risk_notify}}},
      {QStringLiteral("version"), version},
      {QStringLiteral("backup"), std::move(backup)},
      {QStringLiteral("acl"),
       OrderedJson::Object{{QStringLiteral("url"), c.acl.url}, {QStringLiteral("md5"), c.acl.md5}}},
      {QStringLiteral("dns"),
       OrderedJson::Object{{QStringLiteral("secure"), c.dns.secure}, {QStringLiteral("bare"), c.dns.bare}}},
  };
}

void mergeSiteConfig(SiteConfig& held, const SiteConfig& loaded) {
  held.sys = loaded.sys;
  // A reply without a version leaves the held one in place; the other parts are replaced whole, so
  // an empty backup list clears the held one.
  if (loaded.version) held.version = loaded.version;
  held.control = loaded.control;
  held.backup = loaded.backup;
  held.acl = loaded.acl;
  held.dns = loaded.dns;
}

// The text becomes part of a file name, so path separators and empty text must not pass: "1.2.3"
// does, while "../x" and a text of 65 characters do not.
bool isSafeVersionText(const QString& version) {
  // Anchored for the whole text: "$" alone would let a final newline through.
  static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]{1,64}")));
  // "." and ".." consist of permitted characters, so the pattern alone would accept them.
  return version != QLatin1String(".") && version != QLatin1String("..") && re.match(version).hasMatch();
}

std::optional<QString> fileMd5(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Md5);
  if (!hash.addData(&f)) return std::nullopt;
  return hex(hash.result());
}

bool writeTextFile(const QString& path, const QString& text) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  const QByteArray bytes = text.toUtf8();
  return f.write(bytes) == bytes.size() && f.commit();
}

// done runs before the return when the folder or the file cannot be created; otherwise it runs
// later, from the event loop. Callers must cope with both.
void downloadFile(const QString& url, const QString& path, const QString& expectedMd5,
                  std::function<void(std::expected<void, BException>)> done) {
  auto fail = [](BException kind, const QString& why) {
    if (kind == BException::netErr) {
      logDebug(QStringLiteral("net exception:") + why);
    } else if (kind == BException::clientInnerErr) {
      logDebug(QStringLiteral("post err:") + why);
    } else {
      logError(why);
      logDebug(QStringLiteral("BException err:") + toText(kind));
    }
    return std::unexpected(kind);
  };
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    done(fail(BException::clientInnerErr, QStringLiteral("cannot create the folder of the download")));
    return;
  }
  // The download goes to a temporary file beside the target, which replaces
  // the old file in one step only once it is complete and checked.
  auto file = std::make_shared<QSaveFile>(path);
  if (!file->open(QIODevice::WriteOnly)) {
    done(fail(BException::clientInnerErr, QStringLiteral("cannot create the download file")));
    return;
  }
  // The sink and the final callback share the file and the hash; std::function needs captures that
  // can be copied, which neither class can, hence the shared pointers.
  auto hash = std::make_shared<QCryptographicHash>(QCryptographicHash::Md5);

  HttpRequestSpec spec;
  spec.method = "GET";
  spec.url = QUrl(url, QUrl::StrictMode);
  spec.receiveTimeout = appTimings().downloadReceive;
  spec.maxReplyBytes = kMaxDownloadBytes;
  spec.followRedirects = true;
  spec.sink = [file, hash](const QByteArray& chunk) {
    hash->addData(chunk);
    return file->write(chunk) == chunk.size();
  };
  startHttpExchange(std::move(spec), [file, hash, expectedMd5, fail, done = std::move(done)](HttpOutcome out) {
    // Has to come before the transport check: a refused chunk also sets transportError, and a full
    // disk would then be reported as netErr instead of clientInnerErr.
    if (out.sinkFailed) {
      file->cancelWriting();
      done(fail(BException::clientInnerErr, QStringLiteral("cannot write the download file")));
      return;
    }
    if (out.transportError) {
      file->cancelWriting();
      done(fail(BException::netErr, *out.transportError));
      return;
    }
    // The exchange lets 200 to 299 through, but here a 204, for instance, still counts as netErr.
    if (out.status != 200 && out.status != 206) {
      file->cancelWriting();
      done(fail(BException::netErr, QStringLiteral("http status ") + QString::number(out.status)));
      return;
    }
    if (hex(hash->result()) != expectedMd5) {
      file->cancelWriting();
      done(fail(BException::formatErr, QStringLiteral("the downloaded file does not match its MD5")));
      return;
    }
    if (!file->commit()) {
      done(fail(BException::clientInnerErr, QStringLiteral("cannot replace the file with the download")));
      return;
    }
    done({});
  });
}

SiteConfigLoader::SiteConfigLoader(HostFailover& hosts, QString rootDataPath)
    : hosts_(hosts), root_(std::move(rootDataPath)) {}

// Creates the conf folder as a side effect. Version 1.2 gives conf/sys_conf_1.2.conf under the
// root; a text that may not name a file gives no value.
std::optional<QString> SiteConfigLoader::siteConfigFilePath(const QString& version) const {
  if (!isSafeVersionText(version)) return std::nullopt;
  const QString dir = QDir(root_).filePath(QStringLiteral("conf"));
  QDir().mkpath(dir);
  return QDir(dir).filePath(QStringLiteral("sys_conf_") + version + QStringLiteral(".conf"));
}

QString SiteConfigLoader::aclDirectory() const {
  const QString dir = QDir(root_).filePath(QStringLiteral("acl"));
  QDir().mkpath(dir);
  // Ends in a separator because the callers append the file name directly.
  return dir + QDir::separator();
}

bool SiteConfigLoader::platformAclNeedsUpdate(const QString& md5) const {
  if (md5.isEmpty()) return false;
  const QString path = aclDirectory() + kPlatformAclName;
  if (!QFileInfo::exists(path)) return true;
  // A file that exists but does not read gives an empty text, which cannot equal the md5 at this
  // point, so it is fetched again.
  const QString local = fileMd5(path).value_or(QString());
  if (local == md5) {
    logDebug(QStringLiteral("platform acl is up to date"));
    return false;
  }
  logDebug(QStringLiteral("platform acl need async , platform md5:") + md5 + QStringLiteral(",acl file md5:") + local);
  return true;
}

void SiteConfigLoader::downloadPlatformAcl(const QString& url, const QString& md5, std::function<void(bool)> done) {
  downloadFile(url, aclDirectory() + kPlatformAclName, md5,
               [done = std::move(done)](std::expected<void, BException> r) {
                 if (r) logDebug(QStringLiteral("platform acl downloaded"));
                 done(r.has_value());
               });
}

void SiteConfigLoader::fetchSiteSettings(std::int64_t uid, ApiCallback<SiteConfig> done) {
  const AppGlobals& g = hosts_.globals();
  postApi<SiteConfig>(initApiClient(g.currentHost), userRequestToJson(uid, g.device), siteConfigFromJson,
                      QStringLiteral("/api_v2/settings/site"), std::move(done));
}

// done carries no result: it runs once whether the settings came from the cache, from the server
// or not at all. On the cache route it runs before this method returns.
void SiteConfigLoader::loadSiteConfig(SiteConfigHolder& settings, std::int64_t uid, const QString& version,
                                      std::function<void()> done) {
  const std::optional<QString> path = siteConfigFilePath(version);
  logDebug(QStringLiteral("sysConfPath:") + path.value_or(QStringLiteral("(refused version text)")));
  // Any failure: logged, and the cache file of this version (if any) goes,
  // so that the next sign-in with it fetches and checks again.
  auto fail = [path, done](const QString& why) {
    logError(QStringLiteral("read system conf failed,err:") + why);
    if (path && QFileInfo::exists(*path)) QFile::remove(*path);
    done();
  };

  if (path && QFileInfo::exists(*path)) {
    QFile f(*path);
    if (!f.open(QIODevice::ReadOnly)) return fail(QStringLiteral("the cache file does not read"));
    auto plain = decryptFromBase64(QString::fromUtf8(f.readAll()));
    // Closed before the checks because fail may delete the file, and Windows refuses to delete one
    // that is open.
    f.close();
    if (!plain) return fail(QStringLiteral("the cache file does not decrypt"));
    auto json = parseJsonValue(plain->toUtf8());
    if (!json) return fail(QStringLiteral("the cache file is not JSON"));
    auto loaded = siteConfigFromJson(*json);
    if (!loaded) return fail(loaded.error().text);
    mergeSiteConfig(settings.siteConfig(), *loaded);
    hosts_.saveBackupHosts(settings.siteConfig().backup);
    settings.setPlatformDns(settings.siteConfig().dns.secure, settings.siteConfig().dns.bare);
    done();
    return;
  }

  // The holder may be destroyed while the requests are under way; the pointer then turns null and
  // the reply is dropped.
  QPointer<SiteConfigHolder> target(&settings);
  hosts_.resolveApiHosts([this, target, uid, path, fail, done](bool) {
    fetchSiteSettings(uid, [this, target, path, fail, done](ApiResult<SiteConfig> reply) {
      if (!reply) return fail(QStringLiteral("the request failed: ") + toText(reply.error()));
      // A refusal is not passed to fail: the held settings stay, nothing is cached and done still
      // runs.
      if (reply->code != 0 || !reply->data) return done();
      if (!target) return done();
      SiteConfig& held = target->siteConfig();
      mergeSiteConfig(held, *reply->data);
      target->setPlatformDns(held.dns.secure, held.dns.bare);

      // The new settings are already in force by now, and a failure from here on does not undo
      // them.
      if (!path) return fail(QStringLiteral("the settings version may not name a file"));
      auto payload = encryptToBase64(siteConfigToJson(*reply->data).text());
      if (!payload) return fail(payload.error());
      if (!writeTextFile(*path, *payload)) return fail(QStringLiteral("the cache file does not write"));

      if (held.acl.md5.isEmpty() || !platformAclNeedsUpdate(held.acl.md5)) return done();
      logDebug(QStringLiteral("downloading the platform acl"));
      // Comes after the cache is written because a failed download runs fail, which deletes that
      // file again; the next load of this version then finds no cache and tries both the settings
      // and the ACL anew.
      downloadPlatformAcl(held.acl.url, held.acl.md5, [fail, done](bool ok) {
        if (!ok) return fail(QStringLiteral("the platform acl download failed"));
        done();
      });
    });
  });
}

}  // namespace zelmio::app
