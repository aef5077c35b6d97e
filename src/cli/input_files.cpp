#include "cli/input_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "client/text_detail.h"
#include "platform/files.h"

namespace cli {

namespace dio = corvane::dio;

namespace {

using corvane::dio::detail::quotedText;

constexpr std::string_view SPACES = " \t\r\v\f";

// Linux's PATH_MAX, beyond Windows' own limits.
constexpr std::size_t MAX_SHOWN_PATH = 4096;

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(SPACES);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACES) - first + 1);
}

// What Windows editors put at the start of a UTF-8 file.
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Calls `line` with each line's number and its text, without its comment and the spaces around
// it (a CR before the LF among them), for every line that holds more than that. A UTF-8 byte
// order mark at the start is no part of the first line.
template <typename Line>
bool forEachLine(std::string_view content, Line line) {
  if (content.starts_with(UTF8_BOM)) content.remove_prefix(UTF8_BOM.size());
  std::size_t number = 0;
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    std::string_view text = content.substr(start, end - start);
    start = end + 1;
    ++number;
    text = trim(text.substr(0, text.find('#')));
    if (!text.empty() && !line(number, text)) return false;
  }
  return true;
}

std::string where(std::string_view path, std::size_t line) {
  return shownPath(path) + ':' + std::to_string(line);
}

// "ch5" as read-all prints it: the channel, or nothing.
std::optional<int> channelWord(std::string_view word) {
  if (word.size() != 3 || word.substr(0, 2) != "ch" || word[2] < '0' ||
      word[2] >= '0' + dio::CHANNEL_COUNT)
    return std::nullopt;
  return word[2] - '0';
}

// The words of one line, split at spaces and tabs.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  for (std::size_t start = 0;;) {
    start = line.find_first_not_of(" \t", start);
    if (start == std::string_view::npos) return found;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    found.push_back(line.substr(start, end - start));
    start = end;
  }
}

}  // namespace

std::optional<std::string> readWhole(const std::string& path, std::string& error) {
  const bool standardInput = path == STANDARD_INPUT;
  const int fd = standardInput ? platform::STANDARD_INPUT : platform::openForReading(path);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string content;
  std::string why;  // empty while all goes well
  std::array<char, 16384> buffer;
  for (;;) {
    const long got = platform::readSome(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) why = std::strerror(errno);
    if (got <= 0) break;
    if (content.size() + static_cast<std::size_t>(got) > MAX_INPUT_BYTES) {
      why = "it holds more than " + std::to_string(MAX_INPUT_BYTES / (1024 * 1024)) + " MiB";
      break;
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (!standardInput) platform::closeFile(fd);
  if (!why.empty()) {
    error = std::move(why);
    return std::nullopt;
  }
  return content;
}

std::string shownPath(std::string_view path) {
  if (path == STANDARD_INPUT) return "standard input";
  // Longer than any path a system opens: it names no file, and is cut as any other text is.
  if (path.size() > MAX_SHOWN_PATH) return quotedText(path);
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  // A path the user must find is shown whole, its file name at the end with the rest.
  return plain ? std::string(path) : quotedText(path, std::string::npos);
}

std::optional<std::vector<dio::Target>> parseHostsFile(std::string_view path,
                                                       std::string_view content,
                                                       std::string& error) {
  std::vector<dio::Target> targets;
  const bool read = forEachLine(content, [&](std::size_t line, std::string_view text) {
    std::string why;
    std::optional<std::vector<dio::Target>> found = dio::parseTargets(text, &why);
    if (!found) {
      error = where(path, line) + ": " + why;
      return false;
    }
    targets.insert(targets.end(), found->begin(), found->end());
    if (targets.size() <= MAX_TARGETS) return true;
    error = where(path, line) + ": more than " + std::to_string(MAX_TARGETS) + " targets";
    return false;
  });
  if (!read) return std::nullopt;
  if (targets.empty()) {
    error = "hosts file " + shownPath(path) + " names no target";
    return std::nullopt;
  }
  return targets;
}

std::optional<dio::AllChannels> parseSettingsFile(std::string_view path, std::string_view content,
                                                  std::string& error) {
  std::vector<std::pair<std::size_t, std::string_view>> lines;
  forEachLine(content, [&](std::size_t line, std::string_view text) {
    lines.emplace_back(line, text);
    return true;
  });
  if (lines.empty()) {
    error = shownPath(path) + " holds no SETTINGS";
    return std::nullopt;
  }
  // One line of SETTINGS, unless it is one of read-all's lines.
  if (lines.size() == 1 && !lines.front().second.starts_with("ch")) {
    std::string why;
    std::optional<dio::AllChannels> settings = dio::parseSettings(lines.front().second, &why);
    if (!settings) error = where(path, lines.front().first) + ": " + why;
    return settings;
  }

  dio::AllChannels settings{};
  std::array<std::size_t, dio::CHANNEL_COUNT> givenOn{};  // the line of each channel, 0 if none
  for (const auto& [line, text] : lines) {
    const std::vector<std::string_view> parts = words(text);
    const std::optional<int> channel = parts.size() == 3 ? channelWord(parts[0]) : std::nullopt;
    const std::optional<dio::Mode> mode =
        parts.size() == 3 ? dio::parseMode(parts[1]) : std::nullopt;
    const std::optional<dio::Level> level =
        parts.size() == 3 ? dio::parseLevel(parts[2]) : std::nullopt;
    if (!channel || !mode || !level) {
      error = where(path, line) + ": want \"chN MODE LEVEL\" as read-all prints it, not " +
              quotedText(text);
      return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(*channel);
    if (givenOn[index] != 0) {
      error = where(path, line) + ": ch" + std::to_string(*channel) + " again (first on line " +
              std::to_string(givenOn[index]) + ")";
      return std::nullopt;
    }
    givenOn[index] = line;
    settings[index] = {*mode, *level};
  }
  std::string missing;
  for (std::size_t channel = 0; channel < givenOn.size(); ++channel) {
    if (givenOn[channel] != 0) continue;
    missing += (missing.empty() ? "ch" : ", ch") + std::to_string(channel);
  }
  if (!missing.empty()) {
    error = shownPath(path) + " gives no state for " + missing + "; want all eight channels";
    return std::nullopt;
  }
  return settings;
}

}  // namespace cli
