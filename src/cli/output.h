#pragma once
// What corvane-dio prints: results on standard output as they come, failures on standard error,
// or one JSON object a line; frames and connection events for --verbose; and every line again,
// behind its time, in the --log file.

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <cstdio>

#include "cli/device_link.h"
#include "cli/runner.h"

class QFile;

namespace cli {

struct OutputSettings {
  bool json = false;
  bool verbose = false;
  bool nameTargets = false;  // success lines name their target: on when there are several
};

class Output : public ResultSink, public LinkTrace {
 public:
  // `log` may be null. Lines are gathered until flush(), which the program calls whenever its
  // event loop is about to wait and once more at its end: a script or a watch on a pipe sees each
  // result as it happens, a killed run keeps its record up to its last wait, and the results of
  // a fleet that end in one turn of the loop go out in one write.
  Output(OutputSettings settings, std::FILE* out, std::FILE* err, QFile* log);

  // Writes out what has been gathered, to the streams and the log.
  void flush();

  // The first line of the log: how the program was started.
  void started(const QStringList& arguments);

  void result(const TargetResult& result) override;
  void watchReading(const WatchReading& reading) override;
  void watchSummary(const WatchSummary& summary) override;

  void sent(const Target& target, const QByteArray& bytes) override;
  void received(const Target& target, const QByteArray& bytes) override;
  void event(const Target& target, const QString& what) override;

 private:
  // Gathers `line` (`prefix` and `text` together) for `stream`, to be encoded and written with
  // the other lines at the next flush.
  void print(std::FILE* stream, const QString& line) { print(stream, {}, line); }
  void print(std::FILE* stream, QStringView prefix, QStringView text);
  void writePending();
  void log(const QString& line);
  void traceLine(const Target& target, const QString& text);
  // What begins a success line: the target's name when there are several, else nothing.
  QString successPrefix(const Target& target) const;
  QString failureLine(const TargetResult& result) const;

  OutputSettings settings_;
  std::FILE* out_;
  std::FILE* err_;
  QFile* log_;
  QElapsedTimer clock_;
  QString pending_;  // lines printed and not yet written, all for one stream
  std::FILE* pendingStream_ = nullptr;
};

// An ISO 8601 time to the millisecond with its offset from UTC: 2024-05-01T12:00:00.123+02:00.
QString isoTime(const QDateTime& time);

}  // namespace cli
