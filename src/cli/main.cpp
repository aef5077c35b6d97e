// corvane-dio: the DIO commands for scripts, production tests and many devices at once.

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <csignal>
#include <cstdio>

#include "cli/options.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "platform/stop_signals.h"

namespace {

int usageError(QString problem) {
  // Qt's parser ends its messages with a full stop; ours carry the hint after them.
  if (problem.endsWith(QLatin1Char('.'))) problem.chop(1);
  std::fprintf(stderr, "corvane-dio: %s (see corvane-dio --help)\n", qPrintable(problem));
  return static_cast<int>(cli::ExitClass::Usage);
}

}  // namespace

int main(int argc, char* argv[]) {
  // A device that closes while a request is on its way must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("corvane-dio"));
  QCoreApplication::setApplicationVersion(QStringLiteral(PROJECT_VERSION));

  const cli::ParsedCommandLine parsed = cli::parseCommandLine(QCoreApplication::arguments());
  switch (parsed.outcome) {
    case cli::ParsedCommandLine::Outcome::Help:
      std::fputs(qPrintable(parsed.helpText), stdout);
      return 0;
    case cli::ParsedCommandLine::Outcome::Version:
      std::printf("corvane-dio %s\n", PROJECT_VERSION);
      return 0;
    case cli::ParsedCommandLine::Outcome::Error:
      return usageError(parsed.error);
    case cli::ParsedCommandLine::Outcome::Run:
      break;
  }
  const cli::CliOptions& options = parsed.options;

  QFile log(options.logPath);
  if (!options.logPath.isEmpty() && !log.open(QIODevice::WriteOnly | QIODevice::Append)) {
    return usageError(
        QStringLiteral("cannot open log file %1: %2").arg(options.logPath, log.errorString()));
  }
  cli::Output output({options.json, options.verbose, options.targets.size() > 1}, stdout, stderr,
                     log.isOpen() ? &log : nullptr);
  output.started(QCoreApplication::arguments());

  // What was printed goes out before the program waits: as each result comes, and a fleet's
  // results that end together in one write rather than one each.
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                   &app, [&output] { output.flush(); });

  cli::Runner runner(options, output, options.verbose ? &output : nullptr);
  if (options.command.kind == cli::CommandKind::Watch &&
      !platform::installStopSignals(&app, [&runner] { runner.stop(); })) {
    std::perror("corvane-dio: cannot handle SIGINT and SIGTERM");
    return EXIT_FAILURE;
  }
  // From inside the loop: a target can fail at once, and its end must find the loop running.
  QTimer::singleShot(0, &runner, [&runner] {
    runner.start([](cli::ExitClass outcome) { QCoreApplication::exit(static_cast<int>(outcome)); });
  });
  const int status = QCoreApplication::exec();
  output.flush();
  return status;
}
