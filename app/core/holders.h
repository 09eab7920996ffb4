#pragma once
// The shared state holders the root offers to every page. Each notifies its
// listeners through `changed`. The operations that fill them arrive with the
// screens that use them; what is here is what navigation already reads.

#include <optional>
#include <utility>

#include <QHash>
#include <QList>
#include <QObject>

#include "app/core/enums.h"
#include "app/core/records.h"
#include "app/core/site_config.h"

namespace zelmio::app {

class AccountState : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void changed();
};

struct NodeListResult {
  QList<ShareNode> shareNodes;
  QList<SpecialLine> specialLines;
  std::int64_t quickNode = -1;
};

class NodeListState : public QObject {
  Q_OBJECT

 public:
  // Share lines by node type, types in order of first appearance.
  using ShareNodeMap = QList<std::pair<QString, QList<ShareNode>>>;

  using QObject::QObject;

  const ShareNodeMap& shareNodes() const { return shareNodes_; }
  const QList<SpecialLine>& specialLines() const { return specialLines_; }
  std::int64_t quickNode() const { return quickNode_; }
  const QHash<QString, int>& latencies() const { return latencies_; }

  // Replaces the lines (latencies stay) and notifies once.
  void applyNodeList(const NodeListResult& result);

 signals:
  void changed();

 private:
  ShareNodeMap shareNodes_;
  QList<SpecialLine> specialLines_;
  std::int64_t quickNode_ = 0;
  QHash<QString, int> latencies_;
};

class ConnectionController : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  ZelmioStatus status() const { return status_; }
  const std::optional<OutboundRecord>& currentLine() const { return currentLine_; }
  void setCurrentLine(std::optional<OutboundRecord> line) { currentLine_ = std::move(line); }

 signals:
  void changed();

 protected:
  ZelmioStatus status_ = ZelmioStatus::Idle;
  std::optional<OutboundRecord> currentLine_;
};

class EngineSettings : public QObject {
  Q_OBJECT

 public:
  explicit EngineSettings(QObject* parent = nullptr);

  // The site settings, changed only by merges of loaded ones.
  SiteConfig& siteConfig() { return siteConfig_; }
  const SiteConfig& siteConfig() const { return siteConfig_; }
  // The DNS pair the engine configuration names as the platform's.
  const DnsPair& platformDns() const { return platformDns_; }
  // Does not notify: the pair reaches the engine at the next set-up.
  void setPlatformDns(const QString& secure, const QString& bare) { platformDns_ = DnsPair{secure, bare}; }

 signals:
  void changed();

 private:
  SiteConfig siteConfig_;
  DnsPair platformDns_;
};

}  // namespace zelmio::app
