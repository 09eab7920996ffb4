// Edits a rule folder the way the settings page's rule editor does, for
// tests that then start the real service on it:
//
//   app_rule_edit ROOT (add TEXT ACTION | delete VALUE)...
//
// ROOT is the documents folder; its rule folder is prepared first, as the
// welcome page does. Exit status 0 when every step succeeded, 2 when a typed
// text is not a domain or network (the dialog's refusal), 1 on any other
// failure.

#include <cstdio>

#include <QCoreApplication>
#include <QStringList>

#include "app/core/local/rule_files.h"
#include "app/core/pages/rule_editor.h"

using namespace zelmio::app;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments().mid(1);
  if (args.isEmpty()) {
    std::fprintf(stderr, "usage: app_rule_edit ROOT (add TEXT ACTION | delete VALUE)...\n");
    return 1;
  }
  if (auto prepared = prepareRuleFiles(args[0]); !prepared) {
    std::fprintf(stderr, "prepare: %s\n", qPrintable(prepared.error()));
    return 1;
  }
  const QString path = manualRulePath(args[0]);
  for (qsizetype i = 1; i < args.size();) {
    if (args[i] == QLatin1String("add") && i + 2 < args.size()) {
      const RuleInput in = ruleFromInput(args[i + 1], args[i + 2]);
      if (in.kind != RuleInput::Kind::Rule) {
        std::fprintf(stderr, "not a domain or network: %s\n", qPrintable(args[i + 1].left(64)));
        return 2;
      }
      if (!appendManualRule(path, in.rule)) return 1;
      i += 3;
    } else if (args[i] == QLatin1String("delete") && i + 1 < args.size()) {
      if (!deleteManualRule(path, args[i + 1])) return 1;
      i += 2;
    } else {
      std::fprintf(stderr, "unknown step: %s\n", qPrintable(args[i].left(64)));
      return 1;
    }
  }
  return 0;
}
