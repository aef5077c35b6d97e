#pragma once
// The real corvane-dio as a child process (posix_spawn): its arguments, what it reads on
// standard input, where its standard output goes, and what it printed, read as it comes so that
// a chatty program never blocks on a full pipe.
//
//   clitest::Program program({"-H", target, "watch"});
//   program.waitForOut([](const std::string& out) { return out.find('\n') != npos; });
//   program.signal(SIGINT);
//   const clitest::Ended ended = program.finish();

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace clitest {

// Generous: only reached when something is wrong.
inline constexpr std::chrono::seconds RUN_BOUND{30};

struct Ended {
  int exitCode = -1;   // -1: it did not exit by itself (a signal ended it, or it did not end)
  int signal = 0;      // the signal that ended it, if one did
  bool inTime = true;  // false: it was killed for running past the bound
  std::string out;
  std::string err;

  std::vector<std::string> outLines() const { return lines(out); }
  std::vector<std::string> errLines() const { return lines(err); }
  static std::vector<std::string> lines(const std::string& text);
};

struct ProgramIo {
  std::optional<std::string> input;  // standard input's whole text; none: /dev/null
  int inputFd = -1;                  // or this descriptor as standard input
  int outFd = -1;                    // standard output to this descriptor instead of a pipe
};

class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments, ProgramIo io = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // Reads what it prints until `enough` holds for its standard output; whether it did in time.
  bool waitForOut(const std::function<bool(const std::string&)>& enough,
                  std::chrono::milliseconds timeout = RUN_BOUND);
  // The same for its standard error.
  bool waitForErr(const std::function<bool(const std::string&)>& enough,
                  std::chrono::milliseconds timeout = RUN_BOUND);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Closes our end of its standard output pipe, as a reader that has had enough does.
  void closeOut();
  void signal(int number) const;
  // Waits for its end (killing it past `timeout`), with all it printed.
  Ended finish(std::chrono::milliseconds timeout = RUN_BOUND);

 private:
  enum class Pipes { Busy, Quiet, Ended };
  // Reads what is there within `timeout`: Busy if anything was, Quiet if nothing came, Ended
  // once both pipes have ended.
  Pipes readSome(std::chrono::milliseconds timeout);
  bool waitFor(const std::string& text, const std::function<bool(const std::string&)>& enough,
               std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outPipe_ = -1;
  int errPipe_ = -1;
  int inPipe_ = -1;
  std::string input_;
  std::size_t inputSent_ = 0;
  std::string out_;
  std::string err_;
};

// Runs it to its end.
Ended runProgram(const std::vector<std::string>& arguments, ProgramIo io = {});

}  // namespace clitest
