// The library's text functions: what a target text names (and that every name is taken back),
// what is refused and how the refusal shows the text, port ranges, SETTINGS in both forms and
// their errors, and the words of modes, levels, commands and outcomes.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/text_detail.h"
#include "corvane/dio.h"
#include "fixtures/visible_text.h"
#include "protocol/outcome.h"

namespace {

namespace dio = corvane::dio;
using fixtures::visible;
using namespace std::string_literals;

struct TargetRow {
  std::string text;
  std::string name;  // as output names it
  std::string host;  // as the resolver gets it
  friend std::ostream& operator<<(std::ostream& os, const TargetRow& row) {
    return os << visible(row.text);
  }
};

class TargetAccepted : public ::testing::TestWithParam<TargetRow> {};

TEST_P(TargetAccepted, NamesItsHostAndPortAndTakesItsNameBack) {
  const TargetRow& row = GetParam();
  std::string error;
  const std::optional<dio::Target> target = dio::parseTarget(row.text, &error);
  ASSERT_TRUE(target.has_value()) << error;
  EXPECT_EQ(target->name(), row.name);
  EXPECT_EQ(target->host, row.host);
  // What the program prints, it takes back: the same target.
  EXPECT_EQ(dio::parseTarget(target->name()), target);
  // One target, as parseTargets sees it too.
  EXPECT_EQ(dio::parseTargets(row.text), (std::vector<dio::Target>{*target}));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TargetAccepted,
    ::testing::Values(
        TargetRow{"192.168.1.20", "192.168.1.20:5001", "192.168.1.20"},
        TargetRow{"10.0.0.7:5002", "10.0.0.7:5002", "10.0.0.7"},
        TargetRow{"localhost", "localhost:5001", "localhost"},
        TargetRow{"Rack-3.example:80", "rack-3.example:80", "rack-3.example"},
        TargetRow{"io_board-2.lab.invalid:5001", "io_board-2.lab.invalid:5001",
                  "io_board-2.lab.invalid"},
        TargetRow{"[::1]:5001", "[::1]:5001", "::1"}, TargetRow{"[::1]", "[::1]:5001", "::1"},
        TargetRow{"fe80::2", "[fe80::2]:5001", "fe80::2"},
        TargetRow{"FE80:0:0::0:2", "[fe80::2]:5001", "fe80::2"},
        TargetRow{" 127.0.0.1:65535 ", "127.0.0.1:65535", "127.0.0.1"},
        // Leading zeros are decimal, as the window reads them; the resolver gets plain decimal.
        TargetRow{"127.0.0.010", "127.0.0.10:5001", "127.0.0.10"},
        TargetRow{"010.000.000.001:00080", "10.0.0.1:80", "10.0.0.1"},
        // The window cannot reach this one (its value is its refusal's); the client can.
        TargetRow{"255.255.254.255", "255.255.254.255:5001", "255.255.254.255"},
        // A zone, as the client prints it and as a URL writes it.
        TargetRow{"[fe80::1%lo]:5002", "[fe80::1%lo]:5002", "fe80::1%lo"},
        TargetRow{"[fe80::1%25lo]:5002", "[fe80::1%lo]:5002", "fe80::1%lo"},
        TargetRow{"fe80::1%eth0", "[fe80::1%eth0]:5001", "fe80::1%eth0"},
        TargetRow{"[fe80::1%2]", "[fe80::1%2]:5001", "fe80::1%2"},
        // A zone that begins with "25" is named in the URL form, or its name would lose them.
        TargetRow{"[fe80::1%2525x]", "[fe80::1%2525x]:5001", "fe80::1%25x"},
        TargetRow{"fe80::1%25", "[fe80::1%25]:5001", "fe80::1%25"},
        TargetRow{"fe80::1%252", "[fe80::1%2]:5001", "fe80::1%2"}));

struct RefusedRow {
  std::string text;
  std::string why;  // the end of the message
  friend std::ostream& operator<<(std::ostream& os, const RefusedRow& row) {
    return os << visible(row.text);
  }
};

class TargetRefused : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(TargetRefused, SaysWhyNamingTheTextEscaped) {
  const RefusedRow& row = GetParam();
  std::string error;
  EXPECT_EQ(dio::parseTarget(row.text, &error), std::nullopt);
  EXPECT_TRUE(error.starts_with("bad target \"")) << error;
  EXPECT_TRUE(error.ends_with(row.why)) << error;
  // One line, every byte of it printable.
  for (const char c : error) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << visible(error);
  // No typo reaches another device: the range form refuses it alike.
  std::string rangeError;
  EXPECT_EQ(dio::parseTargets(row.text, &rangeError), std::nullopt);
}

constexpr char IPV4_PARTS[] =
    "an IPv4 address is four decimal numbers 0-255 with dots between them";
constexpr char NAME_FORM[] =
    "a name is letters, digits, '-' and '_' in labels with dots between them";
constexpr char PORT_RANGE[] = "the port must be 1-65535";
constexpr char FORMS[] = "want HOST, HOST:PORT or [IPv6]:PORT";
constexpr char NOT_IPV6[] = "not an IPv6 address (one with a port is written [IPv6]:PORT)";

INSTANTIATE_TEST_SUITE_P(
    Targets, TargetRefused,
    ::testing::Values(
        // What the system's resolver would read as some other address.
        RefusedRow{"1.2.3", IPV4_PARTS}, RefusedRow{"2130706433", IPV4_PARTS},
        RefusedRow{"127.1:5001", IPV4_PARTS}, RefusedRow{"0x7f000001", IPV4_PARTS},
        RefusedRow{"0x7f.0.0.1", IPV4_PARTS}, RefusedRow{"1.2.3.4.5", IPV4_PARTS},
        RefusedRow{"1.2.3.256", IPV4_PARTS}, RefusedRow{"1.2.3.4.", NAME_FORM},
        RefusedRow{"10.0.0.1\0x"s, IPV4_PARTS},
        // Names.
        RefusedRow{"rack..example", NAME_FORM}, RefusedRow{".example", NAME_FORM},
        RefusedRow{"exa mple", NAME_FORM},
        RefusedRow{"r\xC3\xA4"
                   "ck",
                   NAME_FORM},
        RefusedRow{"host\tname", NAME_FORM},
        RefusedRow{std::string(64, 'a') + ".example", NAME_FORM},
        // Ports.
        RefusedRow{"127.0.0.1:", PORT_RANGE}, RefusedRow{"127.0.0.1:0", PORT_RANGE},
        RefusedRow{"127.0.0.1:65536", PORT_RANGE}, RefusedRow{"127.0.0.1:70000", PORT_RANGE},
        RefusedRow{"127.0.0.1:+80", PORT_RANGE}, RefusedRow{"127.0.0.1:8 0", PORT_RANGE},
        RefusedRow{"[::1]:", PORT_RANGE}, RefusedRow{"[::1]:x", PORT_RANGE},
        // The shape.
        RefusedRow{"", "empty"}, RefusedRow{" \t", "empty"}, RefusedRow{":5001", FORMS},
        RefusedRow{"[::1", FORMS}, RefusedRow{"[::1]5001", FORMS}, RefusedRow{"[]:5001", FORMS},
        // IPv6.
        RefusedRow{"[127.0.0.1]:5001", NOT_IPV6}, RefusedRow{"fe80::1::2", NOT_IPV6},
        RefusedRow{"[fe80::1%]:5001", NOT_IPV6}, RefusedRow{"[fe80::1%e th0]", NOT_IPV6},
        RefusedRow{"[fe80::1%lo\x01]", NOT_IPV6}));

TEST(TargetMessage, ShowsEveryByteOfTheTextEscaped) {
  std::string error;
  EXPECT_FALSE(dio::parseTarget("10.0.0.1\0\x1b[2J\"\\:80"s, &error));
  EXPECT_EQ(error, R"(bad target "10.0.0.1\x00\x1b[2J\"\\:80": )"s + IPV4_PARTS);
}

TEST(TargetRange, GivesOneTargetPerPortInOrder) {
  std::string error;
  const auto four = dio::parseTargets("10.0.0.1:6000-6003", &error);
  ASSERT_TRUE(four.has_value()) << error;
  std::vector<std::string> names;
  for (const dio::Target& target : *four) names.push_back(target.name());
  EXPECT_EQ(names, (std::vector<std::string>{"10.0.0.1:6000", "10.0.0.1:6001", "10.0.0.1:6002",
                                             "10.0.0.1:6003"}));

  const auto last = dio::parseTargets("[::1]:65535-65535");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (std::vector<dio::Target>{{"::1", 65535}}));
  EXPECT_EQ(dio::parseTargets("localhost:1-65535")->size(), 65535u);

  // One target is wanted where a range is not asked for.
  EXPECT_EQ(dio::parseTarget("10.0.0.1:6000-6003", &error), std::nullopt);
  EXPECT_TRUE(error.ends_with("a port range names several targets; here one port is wanted"))
      << error;
  for (const char* bad : {"10.0.0.1:6003-6000", "10.0.0.1:6000-", "10.0.0.1:-6000",
                          "10.0.0.1:6000-70000", "10.0.0.1:0-5", "10.0.0.1:1-2-3"}) {
    EXPECT_EQ(dio::parseTargets(bad, &error), std::nullopt) << bad;
    EXPECT_TRUE(error.starts_with("bad target \""s + bad + "\": ")) << error;
  }
  EXPECT_TRUE(error.ends_with(PORT_RANGE)) << error;
  dio::parseTargets("10.0.0.1:6003-6000", &error);
  EXPECT_TRUE(error.ends_with("a port range FIRST-LAST goes up")) << error;
}

// --- SETTINGS ------------------------------------------------------------------------------------

TEST(Settings, BothFormsSayTheSameChannelZeroFirstAndTheCompactFormComesBack) {
  std::string error;
  const auto entries =
      dio::parseSettings("out:high, IN:low,0:1,input:0 ,in:LOW,in:low,in:low,1:low", &error);
  ASSERT_TRUE(entries.has_value()) << error;
  const auto compact = dio::parseSettings("10000001/10100000\n", &error);
  ASSERT_TRUE(compact.has_value()) << error;
  EXPECT_EQ(*entries, *compact);
  EXPECT_EQ((*compact)[0], (dio::ChannelState{dio::Mode::Output, dio::Level::High}));
  EXPECT_EQ((*compact)[2], (dio::ChannelState{dio::Mode::Input, dio::Level::High}));
  EXPECT_EQ((*compact)[7], (dio::ChannelState{dio::Mode::Output, dio::Level::Low}));
  EXPECT_EQ(dio::compactSettings(*entries), "10000001/10100000");
  EXPECT_EQ(dio::parseSettings(dio::compactSettings(*entries)), entries);
}

struct SettingsErrorRow {
  std::string text;
  std::string why;  // what the message says after the text
  friend std::ostream& operator<<(std::ostream& os, const SettingsErrorRow& row) {
    return os << visible(row.text);
  }
};

class SettingsRefused : public ::testing::TestWithParam<SettingsErrorRow> {};

TEST_P(SettingsRefused, SaysHowManyItFoundOrWhichIsBad) {
  const SettingsErrorRow& row = GetParam();
  std::string error;
  EXPECT_EQ(dio::parseSettings(row.text, &error), std::nullopt);
  EXPECT_TRUE(error.starts_with("bad SETTINGS \"")) << error;
  EXPECT_TRUE(error.ends_with("\": " + row.why)) << error;
  for (const char c : error) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << visible(error);
}

constexpr char SETTINGS_FORMS[] =
    "want eight MODE:LEVEL entries separated by commas, channel 0 first, or eight mode digits, a "
    "slash and eight level digits";

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsRefused,
    ::testing::Values(
        SettingsErrorRow{"out:high,in:low,in:low,in:low,in:low,in:low,in:low",
                         "7 entries; "s + SETTINGS_FORMS},
        SettingsErrorRow{"out:high,in:low,in:low,in:low,in:low,in:low,in:low,in:low,in:low",
                         "9 entries; "s + SETTINGS_FORMS},
        SettingsErrorRow{"out:high", "1 entry; "s + SETTINGS_FORMS},
        SettingsErrorRow{"\x01", "1 entry; "s + SETTINGS_FORMS},
        SettingsErrorRow{"1000000/10000000",
                         "7 mode digits and 8 level digits; "s + SETTINGS_FORMS},
        SettingsErrorRow{"10000000/", "8 mode digits and 0 level digits; "s + SETTINGS_FORMS},
        SettingsErrorRow{"10000000/1000000/0",
                         "8 mode digits and 9 level digits; "s + SETTINGS_FORMS},
        SettingsErrorRow{"10000002/10000000", "the mode digit of ch7 is \"2\", not 0 or 1"},
        SettingsErrorRow{"10000000/1x000000", "the level digit of ch1 is \"x\", not 0 or 1"},
        SettingsErrorRow{"out:high,in:low,in:low,in:low,in:low,in:low,in:low,in:up",
                         "the level of ch7 must be low, 0, high or 1, not \"up\""},
        SettingsErrorRow{
            "out:high,sideways:low,in:low,in:low,in:low,in:low,in:low,in:low",
            "the mode of ch1 must be in, input, 0, out, output or 1, not \"sideways\""},
        SettingsErrorRow{"out:high,in:low,in,in:low,in:low,in:low,in:low,in:low",
                         "the entry of ch2, \"in\", is not MODE:LEVEL"},
        SettingsErrorRow{"out:high:low,in:low,in:low,in:low,in:low,in:low,in:low,in:low",
                         "the entry of ch0, \"out:high:low\", is not MODE:LEVEL"}));

// --- Words ---------------------------------------------------------------------------------------

TEST(Words, ModesAndLevelsInAnyCaseAndTheirNames) {
  for (const char* word : {"in", "INPUT", "Input", "0"})
    EXPECT_EQ(dio::parseMode(word), dio::Mode::Input) << word;
  for (const char* word : {"out", "Output", "OUT", "1"})
    EXPECT_EQ(dio::parseMode(word), dio::Mode::Output) << word;
  for (const char* word : {"", "i", "inputs", "2", "high", " in"})
    EXPECT_EQ(dio::parseMode(word), std::nullopt) << word;
  for (const char* word : {"low", "LOW", "0"}) EXPECT_EQ(dio::parseLevel(word), dio::Level::Low);
  for (const char* word : {"high", "High", "1"}) EXPECT_EQ(dio::parseLevel(word), dio::Level::High);
  for (const char* word : {"", "on", "off", "in", "2", "hi"})
    EXPECT_EQ(dio::parseLevel(word), std::nullopt) << word;
  // What the program prints, it takes back.
  for (const dio::Mode mode : {dio::Mode::Input, dio::Mode::Output})
    EXPECT_EQ(dio::parseMode(dio::modeName(mode)), mode);
  for (const dio::Level level : {dio::Level::Low, dio::Level::High})
    EXPECT_EQ(dio::parseLevel(dio::levelName(level)), level);
}

TEST(Words, AChannelsTextNamesItsNumberModeAndLevel) {
  using dio::Level;
  using dio::Mode;
  const struct {
    int channel;
    dio::ChannelState state;
    const char* text;
  } cases[] = {
      {0, {Mode::Input, Level::Low}, "ch0 input low"},
      {3, {Mode::Input, Level::High}, "ch3 input high"},
      {5, {Mode::Output, Level::Low}, "ch5 output low"},
      {7, {Mode::Output, Level::High}, "ch7 output high"},
      {12, {Mode::Output, Level::High}, "ch12 output high"},
      {-2147483647 - 1, {Mode::Output, Level::High}, "ch-2147483648 output high"},
  };
  for (const auto& one : cases) {
    EXPECT_EQ(dio::detail::channelText(one.channel, one.state), one.text);
    // Appended behind what the line holds already.
    std::string line = "10.0.0.1:502 ";
    dio::detail::appendChannelText(line, one.channel, one.state);
    EXPECT_EQ(line, std::string("10.0.0.1:502 ") + one.text);
  }
}

TEST(Words, OutcomesAreNamedAsTheProtocolTableNamesThem) {
  for (const protocol::OutcomeClassInfo& info : protocol::OUTCOME_CLASSES)
    EXPECT_EQ(dio::outcomeName(static_cast<dio::Outcome>(info.outcome)), info.name);
  EXPECT_EQ(dio::outcomeName(dio::Outcome::Timeout), "timeout");
  EXPECT_EQ(dio::commandName(dio::Command::WriteAll), "write-all");
  EXPECT_EQ(dio::commandName(dio::Command::ReadAll), "read-all");
}

}  // namespace
