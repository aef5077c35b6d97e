// corvane-dio: the DIO commands for scripts, production tests and many devices at once.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input_files.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/run.h"
#include "platform/descriptor_limit.h"
#include "platform/files.h"
#include "platform/stop_requests.h"
#include "protocol/outcome.h"

namespace {

constexpr int USAGE = static_cast<int>(protocol::OutcomeClass::Usage);

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const long written = platform::writeSome(fd, text);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Prints what only goes to standard output (--help, --version): a failure there is said as the
// run's are.
int printOnly(std::string_view text) {
  if (writeAll(platform::STANDARD_OUTPUT, text)) return 0;
  if (errno != EPIPE)
    writeAll(platform::STANDARD_ERROR, std::string("corvane-dio: cannot write standard output: ") +
                                           std::strerror(errno) + "\n");
  return cli::OUTPUT_FAILED_STATUS;
}

// Descriptors the program keeps beyond one a target served at once: its standard streams, the
// loop, a log file.
constexpr long DESCRIPTOR_MARGIN = 16;

// Targets served at once beyond what the limit of open files allows still run, each waiting for
// a descriptor to come free: said once, so that waves are never silent.
std::string descriptorNote(int parallel, std::size_t targets, long limit) {
  const long atOnce =
      static_cast<long>(std::min<std::size_t>(static_cast<std::size_t>(parallel), targets));
  if (limit < 0 || atOnce + DESCRIPTOR_MARGIN <= limit) return {};
  return "corvane-dio: " + std::to_string(atOnce) + " targets at once need " +
         std::to_string(atOnce + DESCRIPTOR_MARGIN) + " open files, beyond the limit of " +
         std::to_string(limit) + " (ulimit -n): about " +
         std::to_string(std::max(limit - DESCRIPTOR_MARGIN, 1L)) +
         " run at once, the others as descriptors come free\n";
}

int usageError(std::string_view problem) {
  writeAll(platform::STANDARD_ERROR,
           "corvane-dio: " + std::string(problem) + " (see corvane-dio --help)\n");
  return USAGE;
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto start = std::chrono::steady_clock::now();
  platform::ignoreBrokenPipes();
  platform::prepareStandardStreams();
  platform::holdClosedStandardDescriptors();
  // A connection per device served at once: as many descriptors as the system allows.
  const long descriptorLimit = platform::raiseDescriptorLimit();

  const std::vector<std::string> given = platform::programArguments(argc, argv);
  std::vector<const char*> words;
  for (const std::string& argument : given) words.push_back(argument.c_str());
  const std::span<const char* const> arguments(words);
  const cli::ParsedCommandLine parsed = cli::parseCommandLine(arguments);
  switch (parsed.outcome) {
    case cli::ParsedCommandLine::Outcome::Help:
      return printOnly(cli::helpText());
    case cli::ParsedCommandLine::Outcome::Version:
      return printOnly("corvane-dio " PROJECT_VERSION "\n");
    case cli::ParsedCommandLine::Outcome::Error:
      return usageError(parsed.error);
    case cli::ParsedCommandLine::Outcome::Run:
      break;
  }
  const cli::CliOptions& options = parsed.options;

  int log = -1;
  if (!options.logPath.empty()) {
    log = platform::openForAppending(options.logPath);
    if (log < 0)
      return usageError("cannot open log file " + cli::shownPath(options.logPath) + ": " +
                        std::strerror(errno));
  }
  if (!platform::catchStopRequests()) {
    writeAll(platform::STANDARD_ERROR,
             "corvane-dio: cannot catch " + std::string(platform::STOP_REQUESTS) + "\n");
    return EXIT_FAILURE;
  }

  cli::Output output({options.json, options.targets.size() > 1}, platform::STANDARD_OUTPUT,
                     platform::STANDARD_ERROR, log, options.logPath, start);
  output.started(arguments);
  if (const std::string note =
          descriptorNote(options.parallel, options.targets.size(), descriptorLimit);
      !note.empty())
    writeAll(platform::STANDARD_ERROR, note);
  const int status = cli::runCommand(options, output);
  if (output.failed()) {
    if (const std::string failure = output.failure(); !failure.empty())
      writeAll(platform::STANDARD_ERROR, "corvane-dio: " + failure + "\n");
    return cli::OUTPUT_FAILED_STATUS;
  }
  return status;
}
