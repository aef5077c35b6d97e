// The library's text: targets, SETTINGS, and the names of modes, levels, commands and outcomes.

#include <algorithm>
#include <array>
#include <initializer_list>

#include "client/text_detail.h"
#include "corvane/dio.h"
#include "platform/sockets.h"
#include "protocol/address.h"
#include "protocol/frame.h"
#include "protocol/outcome.h"
#include "protocol/timing.h"

namespace corvane::dio {

static_assert(CHANNEL_COUNT == protocol::CHANNEL_COUNT);
static_assert(DEFAULT_REPLY_TIMEOUT.count() == protocol::REPLY_TIMEOUT_MS);
static_assert(static_cast<int>(Outcome::Usage) == static_cast<int>(protocol::OutcomeClass::Usage));
static_assert(static_cast<int>(Outcome::Connect) ==
              static_cast<int>(protocol::OutcomeClass::Connect));
static_assert(static_cast<int>(Outcome::Refused) ==
              static_cast<int>(protocol::OutcomeClass::Refused));
static_assert(static_cast<int>(Outcome::Malformed) ==
              static_cast<int>(protocol::OutcomeClass::Malformed));
static_assert(static_cast<int>(Outcome::Timeout) ==
              static_cast<int>(protocol::OutcomeClass::Timeout));

namespace {

using detail::quotedText;

constexpr std::string_view SPACES = " \t\r\n\v\f";
constexpr std::size_t MAX_NAME_LENGTH = 253;
constexpr std::size_t MAX_LABEL_LENGTH = 63;
constexpr std::string_view TARGET_FORMS = "want HOST, HOST:PORT or [IPv6]:PORT";
constexpr std::string_view PORT_RANGE = "the port must be 1-65535";
constexpr std::string_view SETTINGS_FORMS =
    "want eight MODE:LEVEL entries separated by commas, channel 0 first, or eight mode digits, a "
    "slash and eight level digits";

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(SPACES);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACES) - first + 1);
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameWord(std::string_view text, std::string_view lowerWord) {
  return text.size() == lowerWord.size() &&
         std::equal(text.begin(), text.end(), lowerWord.begin(),
                    [](char a, char b) { return lower(a) == b; });
}

// 0 or 1 by which list of words holds `text`, case aside.
std::optional<int> pickWord(std::string_view text, std::initializer_list<std::string_view> zero,
                            std::initializer_list<std::string_view> one) {
  for (const std::string_view word : zero)
    if (sameWord(text, word)) return 0;
  for (const std::string_view word : one)
    if (sameWord(text, word)) return 1;
  return std::nullopt;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isNameCharacter(char c) {
  return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'z') || c == '-' || c == '_';
}

// "1 entry", "7 entries".
std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + ' ' + std::string(count == 1 ? one : many);
}

// Decimal digits only, no sign and no space; 1-65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at every digit: value never grows past 655359.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An IPv6 literal with an optional zone ("fe80::1%eth0", or "%25eth0" as a URL writes the '%'),
// in the form inet_ntop writes; nothing if it is not one.
std::optional<std::string> canonicalIPv6(std::string_view text) {
  const std::size_t percent = text.find('%');
  const std::string address(text.substr(0, percent));
  std::string zone;
  if (percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    if (zone.size() > 2 && zone.compare(0, 2, "25") == 0) zone.erase(0, 2);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
          return isNameCharacter(c) || c == '.' || c == '~';
        }))
      return std::nullopt;
  }
  in6_addr bytes{};
  if (::inet_pton(AF_INET6, address.c_str(), &bytes) != 1) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> shown{};
  if (::inet_ntop(AF_INET6, &bytes, shown.data(), shown.size()) == nullptr) return std::nullopt;
  std::string canonical = shown.data();
  if (!zone.empty()) canonical += '%' + zone;
  return canonical;
}

// A name or an IPv4 address, as the resolver is to be given it: a name in lower case, an address
// in plain decimal. A text whose last label begins with a digit is an address, and must be a
// dotted quad: the resolver would read "1.2.3", "2130706433" or "0x7f.1" as some address, and
// "010" as octal.
std::optional<std::string> canonicalHost(std::string_view text, std::string& why) {
  std::string_view lastLabel = text.substr(text.rfind('.') + 1);
  if (!lastLabel.empty() && isDigit(lastLabel.front())) {
    const std::optional<protocol::IPv4Bytes> bytes = protocol::parseIPv4(text);
    if (!bytes) {
      why = "an IPv4 address is four decimal numbers 0-255 with dots between them";
      return std::nullopt;
    }
    std::string address;
    for (const std::uint8_t byte : *bytes) {
      if (!address.empty()) address += '.';
      address += std::to_string(byte);
    }
    return address;
  }
  why = "a name is letters, digits, '-' and '_' in labels with dots between them";
  if (text.size() > MAX_NAME_LENGTH) return std::nullopt;
  std::string name;
  std::size_t label = 0;
  for (const char c : text) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (!isNameCharacter(c) || ++label > MAX_LABEL_LENGTH) {
      return std::nullopt;
    }
    name += lower(c);
  }
  if (label == 0) return std::nullopt;
  return name;
}

struct HostAndPorts {
  std::string host;
  std::uint16_t first = DEFAULT_PORT;
  std::uint16_t last = DEFAULT_PORT;
};

std::optional<HostAndPorts> parseHostAndPorts(std::string_view text, bool range,
                                              std::string* error) {
  const auto bad = [&](std::string_view why) -> std::optional<HostAndPorts> {
    if (error != nullptr) *error = "bad target " + quotedText(text) + ": " + std::string(why);
    return std::nullopt;
  };
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return bad("empty");

  std::string_view host = trimmed;
  std::optional<std::string_view> ports;
  bool ipv6 = false;
  if (trimmed.front() == '[') {
    const std::size_t close = trimmed.find(']');
    if (close == std::string_view::npos) return bad(TARGET_FORMS);
    host = trimmed.substr(1, close - 1);
    const std::string_view rest = trimmed.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad(TARGET_FORMS);
      ports = rest.substr(1);
    }
    ipv6 = true;
  } else if (const auto colons = std::count(trimmed.begin(), trimmed.end(), ':'); colons > 1) {
    // A bare IPv6 literal: its colons are its own, so it carries no port.
    ipv6 = true;
  } else if (colons == 1) {
    const std::size_t colon = trimmed.find(':');
    host = trimmed.substr(0, colon);
    ports = trimmed.substr(colon + 1);
  }
  if (host.empty()) return bad(TARGET_FORMS);

  HostAndPorts parsed;
  if (ipv6) {
    std::optional<std::string> address = canonicalIPv6(host);
    if (!address) return bad("not an IPv6 address (one with a port is written [IPv6]:PORT)");
    parsed.host = std::move(*address);
  } else {
    std::string why;
    std::optional<std::string> canonical = canonicalHost(host, why);
    if (!canonical) return bad(why);
    parsed.host = std::move(*canonical);
  }

  if (ports) {
    const std::size_t dash = ports->find('-');
    if (dash != std::string_view::npos && !range)
      return bad("a port range names several targets; here one port is wanted");
    const std::optional<std::uint16_t> first = parsePort(ports->substr(0, dash));
    const std::optional<std::uint16_t> last =
        dash == std::string_view::npos ? first : parsePort(ports->substr(dash + 1));
    if (!first || !last) return bad(PORT_RANGE);
    if (*last < *first) return bad("a port range FIRST-LAST goes up");
    parsed.first = *first;
    parsed.last = *last;
  }
  return parsed;
}

template <typename Value>
std::optional<Value> failWith(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return std::nullopt;
}

}  // namespace

std::string_view outcomeName(Outcome outcome) {
  return protocol::outcomeName(static_cast<protocol::OutcomeClass>(outcome));
}

std::optional<Mode> parseMode(std::string_view word) {
  const std::optional<int> value = pickWord(word, {"in", "input", "0"}, {"out", "output", "1"});
  if (!value) return std::nullopt;
  return static_cast<Mode>(*value);
}

std::optional<Level> parseLevel(std::string_view word) {
  const std::optional<int> value = pickWord(word, {"low", "0"}, {"high", "1"});
  if (!value) return std::nullopt;
  return static_cast<Level>(*value);
}

std::string_view modeName(Mode mode) {
  return detail::MODE_NAMES[mode == Mode::Output ? 1 : 0];
}

std::string_view levelName(Level level) {
  return detail::LEVEL_NAMES[level == Level::High ? 1 : 0];
}

std::string_view commandName(Command command) {
  switch (command) {
    case Command::Read:
      return "read";
    case Command::Write:
      return "write";
    case Command::ReadAll:
      return "read-all";
    case Command::WriteAll:
      break;
  }
  return "write-all";
}

std::string Target::name() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  // No room asked for ahead: "127.0.0.1:5001" fits in the string itself, and a rack names each
  // of its devices for every line.
  std::string text;
  if (ipv6) text += '[';
  text += host;
  // A zone that begins with "25" would be read back as written the URL's way ("%25" for '%'),
  // so it is written so.
  const std::size_t percent = host.find('%');
  if (ipv6 && percent != std::string::npos && host.size() - percent - 1 > 2 &&
      host.compare(percent + 1, 2, "25") == 0)
    text.insert(text.size() - (host.size() - percent - 1), "25");
  if (ipv6) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

std::optional<Target> parseTarget(std::string_view text, std::string* error) {
  std::optional<HostAndPorts> parsed = parseHostAndPorts(text, false, error);
  if (!parsed) return std::nullopt;
  return Target{std::move(parsed->host), parsed->first};
}

std::optional<std::vector<Target>> parseTargets(std::string_view text, std::string* error) {
  const std::optional<HostAndPorts> parsed = parseHostAndPorts(text, true, error);
  if (!parsed) return std::nullopt;
  std::vector<Target> targets;
  targets.reserve(static_cast<std::size_t>(parsed->last - parsed->first) + 1);
  for (unsigned port = parsed->first; port <= parsed->last; ++port)
    targets.push_back({parsed->host, static_cast<std::uint16_t>(port)});
  return targets;
}

std::optional<AllChannels> parseSettings(std::string_view text, std::string* error) {
  const auto bad = [&](const std::string& why) {
    return failWith<AllChannels>(error, "bad SETTINGS " + quotedText(text) + ": " + why);
  };
  const std::string_view trimmed = trim(text);
  AllChannels settings{};

  if (const std::size_t slash = trimmed.find('/'); slash != std::string_view::npos) {
    const std::string_view modes = trimmed.substr(0, slash);
    const std::string_view levels = trimmed.substr(slash + 1);
    if (modes.size() != CHANNEL_COUNT || levels.size() != CHANNEL_COUNT)
      return bad(counted(modes.size(), "mode digit", "mode digits") + " and " +
                 counted(levels.size(), "level digit", "level digits") + "; " +
                 std::string(SETTINGS_FORMS));
    for (std::size_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
      const std::optional<Mode> mode = parseMode(modes.substr(channel, 1));
      const std::optional<Level> level = parseLevel(levels.substr(channel, 1));
      if (!mode || !level)
        return bad("the " + std::string(mode ? "level" : "mode") + " digit of ch" +
                   std::to_string(channel) + " is " +
                   quotedText((mode ? levels : modes).substr(channel, 1)) + ", not 0 or 1");
      settings[channel] = {*mode, *level};
    }
    return settings;
  }

  std::array<std::string_view, CHANNEL_COUNT> entries;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t comma = trimmed.find(',', start);
    if (count < CHANNEL_COUNT) entries[count] = trim(trimmed.substr(start, comma - start));
    ++count;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != CHANNEL_COUNT)
    return bad(counted(count, "entry", "entries") + "; " + std::string(SETTINGS_FORMS));
  for (std::size_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
    const std::string_view entry = entries[channel];
    const std::string ch = "ch" + std::to_string(channel);
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
      return bad("the entry of " + ch + ", " + quotedText(entry) + ", is not MODE:LEVEL");
    const std::string_view modeWord = entry.substr(0, colon);
    const std::string_view levelWord = entry.substr(colon + 1);
    const std::optional<Mode> mode = parseMode(modeWord);
    if (!mode)
      return bad("the mode of " + ch + " must be " + std::string(detail::MODE_WORDS) + ", not " +
                 quotedText(modeWord));
    const std::optional<Level> level = parseLevel(levelWord);
    if (!level)
      return bad("the level of " + ch + " must be " + std::string(detail::LEVEL_WORDS) + ", not " +
                 quotedText(levelWord));
    settings[channel] = {*mode, *level};
  }
  return settings;
}

std::string compactSettings(const AllChannels& settings) {
  const auto text = detail::compactSettingsText(settings);
  return std::string(text.data(), text.size());
}

}  // namespace corvane::dio
