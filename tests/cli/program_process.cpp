/*
 * Starts the program under test with its standard streams redirected, feeds its input, collects
 * its output and reaps it. The constructor makes the pipes and spawns the child; after that the
 * data moves in readSome, one poll round that sends pending input and appends what arrives to out_
 * and err_. waitFor and finish are loops around it, so nothing is read or sent between their
 * calls. finish needs a child not yet reaped and sets pid_ to -1, which signal and the destructor
 * check.
 */
#include "cli/program_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace clitest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Takes the descriptor by reference and leaves -1, which here means no pipe, so a second close
// does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::array<int, 2> makePipe() {
  std::array<int, 2> fds{};
  // Close-on-exec leaves the child only the copies dup2 makes. With the write end of its own input
  // still open, it would never see that input end.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return fds;
}

}  // namespace

std::vector<std::string> Ended::lines(const std::string& text) {
  std::vector<std::string> found;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a newline counts too, and empty lines are dropped: "a\n\nb" gives a and
    // b.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) found.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return found;
}

Program::Program(const std::vector<std::string>& arguments, ProgramIo io) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err = makePipe();
  std::array<int, 2> in{-1, -1};
  if (io.outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io.outFd, STDOUT_FILENO);
  } else {
    out = makePipe();
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (io.input) {
    in = makePipe();
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    input_ = *io.input;
  } else if (io.inputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io.inputFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The child starts as a shell would start it: no signal blocked, the stop signals and SIGPIPE
  // at their default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // An ignored signal stays ignored across exec, so these four are reset by name. The set can be
  // used again because the attributes already hold the empty mask.
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&signals, number);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(CORVANE_DIO_PATH)};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int spawned =
      posix_spawn(&pid_, CORVANE_DIO_PATH, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies. While we held a write end, its output would never read as ended.
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(in[0]);
  outPipe_ = out[0];
  errPipe_ = err[0];
  inPipe_ = in[1];
  // A write larger than the room in the pipe must not block us, or the child could stall on its
  // full output at the same time.
  if (inPipe_ >= 0) ::fcntl(inPipe_, F_SETFL, O_NONBLOCK);
  // posix_spawn returns the error number itself, so strerror is given that and not errno.
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start corvane-dio: ") + std::strerror(spawned));
  }
}

Program::~Program() {
  if (pid_ > 0) finish(milliseconds(0));
  closeFd(outPipe_);
  closeFd(errPipe_);
  closeFd(inPipe_);
}

Program::Pipes Program::readSome(milliseconds timeout) {
  std::vector<pollfd> watched;
  if (outPipe_ >= 0) watched.push_back({outPipe_, POLLIN, 0});
  if (errPipe_ >= 0) watched.push_back({errPipe_, POLLIN, 0});
  if (inPipe_ >= 0) watched.push_back({inPipe_, POLLOUT, 0});
  if (watched.empty()) return Pipes::Ended;
  if (::poll(watched.data(), watched.size(), static_cast<int>(timeout.count())) <= 0)
    return Pipes::Quiet;
  for (const pollfd& one : watched) {
    if (one.revents == 0) continue;
    if (one.fd == inPipe_) {
      const ssize_t sent = ::write(inPipe_, input_.data() + inputSent_, input_.size() - inputSent_);
      if (sent > 0) inputSent_ += static_cast<std::size_t>(sent);
      // Closing the pipe is what tells the child its input has ended. Empty input gets there on
      // the first writable round, since 0 bytes sent is already all of it.
      if (sent < 0 || inputSent_ == input_.size()) closeFd(inPipe_);
      continue;
    }
    std::array<char, 65536> buffer;
    const ssize_t got = ::read(one.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    std::string& into = one.fd == outPipe_ ? out_ : err_;
    if (got > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(got));
    } else {
      closeFd(one.fd == outPipe_ ? outPipe_ : errPipe_);
    }
  }
  return Pipes::Busy;
}

bool Program::waitFor(const std::string& text,
                      const std::function<bool(const std::string&)>& enough, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // text refers to out_ or err_ itself, so it grows as readSome appends. It is tested before
  // reading, so output collected earlier can satisfy the caller at once.
  while (!enough(text) && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (readSome(std::min(left, milliseconds(100))) == Pipes::Ended) break;
  }
  return enough(text);
}

bool Program::waitForOut(const std::function<bool(const std::string&)>& enough,
                         milliseconds timeout) {
  return waitFor(out_, enough, timeout);
}

bool Program::waitForErr(const std::function<bool(const std::string&)>& enough,
                         milliseconds timeout) {
  return waitFor(err_, enough, timeout);
}

void Program::closeOut() {
  closeFd(outPipe_);
}

void Program::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

Ended Program::finish(milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  Ended ended;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    // Its output until both its ends close, and its exit, or the deadline.
    if (outPipe_ >= 0 || errPipe_ >= 0) {
      readSome(milliseconds(20));
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
    reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
    // Checked after waitpid, so a child that has already ended is not counted as late.
    if (!reaped && Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      ended.inTime = false;
    }
  }
  // What it printed last, in the pipes since it exited; not until they close, for a process it
  // started may hold them open long after it (Wine's own, under Wine).
  const Clock::time_point drained = Clock::now() + std::chrono::seconds(1);
  while ((outPipe_ >= 0 || errPipe_ >= 0) && Clock::now() < drained &&
         readSome(milliseconds(20)) == Pipes::Busy) {
  }
  // Once reaped, the number may go to another process; -1 keeps signal and the destructor from
  // acting on it.
  pid_ = -1;
  if (WIFEXITED(status)) ended.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  ended.out = out_;
  ended.err = err_;
  return ended;
}

Ended runProgram(const std::vector<std::string>& arguments, ProgramIo io) {
  Program program(arguments, std::move(io));
  return program.finish();
}

}  // namespace clitest
