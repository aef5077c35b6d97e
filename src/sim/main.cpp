// corvane-dio-sim: a Corvane DIO device on a TCP port, for running and testing the tester
// without hardware.

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "sim/console.h"
#include "sim/options.h"
#include "sim/server.h"

namespace {

constexpr int EXIT_LISTEN_FAILED = 1;
constexpr int EXIT_BAD_OPTIONS = 2;

// SIGINT and SIGTERM are turned into a byte on this pipe, which the event loop watches: the
// handler itself does nothing but that one async-signal-safe write.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(stopPipe[1], &byte, 1);
  errno = savedErrno;
}

bool installStopSignals() {
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A client that closes while a reply is on its way must not end the device.
  std::signal(SIGPIPE, SIG_IGN);

  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("corvane-dio-sim"));
  QCoreApplication::setApplicationVersion(QStringLiteral(PROJECT_VERSION));

  const sim::ParsedOptions parsed = sim::parseOptions(QCoreApplication::arguments());
  switch (parsed.outcome) {
    case sim::ParsedOptions::Outcome::Help:
      std::fputs(qPrintable(parsed.helpText), stdout);
      return 0;
    case sim::ParsedOptions::Outcome::Version:
      std::printf("corvane-dio-sim %s\n", PROJECT_VERSION);
      return 0;
    case sim::ParsedOptions::Outcome::Error:
      std::fprintf(stderr, "corvane-dio-sim: %s\n\n%s", qPrintable(parsed.error),
                   qPrintable(parsed.helpText));
      return EXIT_BAD_OPTIONS;
    case sim::ParsedOptions::Outcome::Run:
      break;
  }
  const sim::SimOptions& options = parsed.options;

  if (!installStopSignals()) {
    std::perror("corvane-dio-sim: cannot handle SIGINT and SIGTERM");
    return EXIT_FAILURE;
  }
  QSocketNotifier stopNotifier(stopPipe[0], QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

  const sim::Console console(options.quiet);
  sim::SimServer server(options, console);
  std::string error;
  if (!server.listen(error)) {
    std::fprintf(stderr, "corvane-dio-sim: cannot listen on %s\n", error.c_str());
    return EXIT_LISTEN_FAILED;
  }
  console.notice("corvane-dio-sim listening on " + server.where());
  return app.exec();
}
