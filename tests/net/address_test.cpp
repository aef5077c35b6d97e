#include "net/address.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace {

using net::BAD_IP_ADDR;
using net::IPStrToAddr;
using net::scanPortText;
using namespace std::string_literals;

// Shows control and high characters, so a failing row can be recognised.
std::string visible(const std::string& text) {
  constexpr std::size_t SHOWN = 24;
  std::string out = "\"";
  for (const char c : text.substr(0, SHOWN)) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code >= 0x7F) {
      constexpr char HEX[] = "0123456789ABCDEF";
      out += "\\x";
      out += HEX[code >> 4];
      out += HEX[code & 0xF];
    } else {
      out += c;
    }
  }
  out += "\"";
  if (text.size() > SHOWN) out += "... (" + std::to_string(text.size()) + " chars)";
  return out;
}

std::array<std::uint8_t, 4> bytesInMemory(std::int32_t address) {
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &address, sizeof address);
  return bytes;
}

struct AcceptedAddress {
  std::string text;
  std::array<std::uint8_t, 4> bytes;
  friend std::ostream& operator<<(std::ostream& os, const AcceptedAddress& row) {
    return os << visible(row.text);
  }
};

class AddressAccepted : public testing::TestWithParam<AcceptedAddress> {};

TEST_P(AddressAccepted, GivesTheFourBytesInTextOrder) {
  const AcceptedAddress& row = GetParam();
  const std::int32_t address = IPStrToAddr(row.text);
  ASSERT_NE(address, BAD_IP_ADDR);
  EXPECT_EQ(bytesInMemory(address), row.bytes);
}

INSTANTIATE_TEST_SUITE_P(Texts, AddressAccepted,
                         testing::Values(AcceptedAddress{"1.2.3.4", {1, 2, 3, 4}},
                                         AcceptedAddress{"0.0.0.0", {0, 0, 0, 0}},
                                         AcceptedAddress{"255.255.255.255", {255, 255, 255, 255}},
                                         AcceptedAddress{"10.0.0.1", {10, 0, 0, 1}},
                                         AcceptedAddress{"192.168.254.255", {192, 168, 254, 255}},
                                         AcceptedAddress{"01.002.0003.4", {1, 2, 3, 4}},
                                         AcceptedAddress{"127.000.000.001", {127, 0, 0, 1}},
                                         AcceptedAddress{"000000000001.2.3.4", {1, 2, 3, 4}},
                                         // Far longer than any fixed text buffer: still read whole.
                                         AcceptedAddress{"1.2.3." + std::string(300, '0') + "200",
                                                         {1, 2, 3, 200}},
                                         AcceptedAddress{"9.99.199.249", {9, 99, 199, 249}},
                                         // A NUL ends the text, as the end of the text does.
                                         AcceptedAddress{"1.2.3.4\0:80"s, {1, 2, 3, 4}}));

class AddressRejected : public testing::TestWithParam<std::string> {
 public:
  static std::string name(const testing::TestParamInfo<std::string>& info) {
    return "row" + std::to_string(info.index);
  }
};

TEST_P(AddressRejected, GivesTheSentinel) {
  EXPECT_EQ(IPStrToAddr(GetParam()), BAD_IP_ADDR) << visible(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Texts, AddressRejected,
                         testing::Values(
                             // Not four groups.
                             "", "1", "1.2.3", "1.2.3.4.5", "1.2.3.4.",
                             // Stray dots.
                             ".1.2.3.4", "1..2.3.4", "1.2.3.", "...",
                             // Values past 255, rejected at the digit that crosses 255.
                             "256.1.1.1", "1.2.3.256", "2550.1.1.1", "1.2.3.2550",
                             "1.2.3.99999999999999999999",
                             "1.2.3.4294967297",  // 2^32 + 1: would wrap to 1
                             // Signs, spaces, letters, other separators, a port.
                             "+1.2.3.4", "-1.2.3.4", "1.-2.3.4", " 1.2.3.4", "1.2.3.4 ", "1.2. 3.4",
                             "1.2.3.4a", "a1.2.3.4", "0x1.2.3.4", "1,2,3,4", "1.2.3.4:80",
                             "1.2.3.4\n",
                             // A byte of 128 or above: '4' + 128, then a UTF-8 digit.
                             "1.2.3.\xB4", "\xB1.2.3.4", "1.2.3.4\xC2\xA0", "\xEF\xBC\x91.2.3.4",
                             // A NUL inside ends the text early.
                             "1.2.3\0.4"s, "\0"s,
                             // Its value is the sentinel's, whatever the zeros.
                             "255.255.254.255", "0255.255.00254.255"),
                         AddressRejected::name);

struct PortRow {
  std::string text;
  std::optional<std::uint16_t> port;
  friend std::ostream& operator<<(std::ostream& os, const PortRow& row) {
    return os << visible(row.text);
  }
};

class PortText : public testing::TestWithParam<PortRow> {};

TEST_P(PortText, ScansAsDecimalIntThenTakesLow16Bits) {
  EXPECT_EQ(scanPortText(GetParam().text), GetParam().port);
}

constexpr std::optional<std::uint16_t> REFUSED = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Texts, PortText,
    testing::Values(
        PortRow{"5001", 5001}, PortRow{"0", 0}, PortRow{"65535", 65535},
        // White space, sign, and what follows the digits.
        PortRow{" 5001", 5001}, PortRow{"\t\n\v\f\r 5001", 5001}, PortRow{"+5001", 5001},
        PortRow{"5001x", 5001}, PortRow{"5001 6000", 5001}, PortRow{"50.01", 50},
        PortRow{"5001\0"
                "9"s,
                5001},
        PortRow{std::string(500, ' ') + "5001", 5001},
        PortRow{std::string(500, '0') + "5001", 5001},
        // Low 16 bits of the int.
        PortRow{"-1", 65535}, PortRow{"-0", 0}, PortRow{"65536", 0}, PortRow{"70000", 4464},
        PortRow{"-65535", 1}, PortRow{"2147483647", 65535}, PortRow{"-2147483648", 0},
        // No digit after the white space and sign.
        PortRow{"", REFUSED}, PortRow{" ", REFUSED}, PortRow{"+", REFUSED}, PortRow{"-", REFUSED},
        PortRow{"x1", REFUSED}, PortRow{"+-1", REFUSED}, PortRow{"- 1", REFUSED},
        PortRow{"\0"
                "5001"s,
                REFUSED},
        PortRow{"\xA0"
                "5001",
                REFUSED},
        PortRow{"\xEF\xBC\x95", REFUSED},
        // Outside the 32-bit signed range.
        PortRow{"2147483648", REFUSED}, PortRow{"-2147483649", REFUSED},
        PortRow{"4294972297", REFUSED}, PortRow{"99999999999999999999999", REFUSED}));

}  // namespace
