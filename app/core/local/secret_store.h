#pragma once
// Where the login token is kept. Without a platform secret store, a file that
// only its user may read, in a folder only its user may enter.

#include <optional>

#include <QString>

namespace zelmio::app {

class SecretStore {
 public:
  // `dir` holds the secret files; it is created (mode 0700) on first write.
  explicit SecretStore(QString dir) : dir_(std::move(dir)) {}

  bool write(const QString& name, const QString& value);
  // None when nothing is stored; an empty stored value is a value.
  std::optional<QString> read(const QString& name) const;
  bool remove(const QString& name);

 private:
  QString path(const QString& name) const;
  QString dir_;
};

}  // namespace zelmio::app
