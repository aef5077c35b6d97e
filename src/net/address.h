#pragma once
// Reading the address and port texts that the user types. Both are pure functions of the text:
// no state, no log, nothing read beyond the text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace net {

// The parse result for every refused address text. It is also the value of 255.255.254.255, so
// that address cannot be told from a refusal and is refused too.
inline constexpr std::int32_t BAD_IP_ADDR = -65537;

// Parses a strict dotted quad ("10.0.0.1"; leading zeros allowed, nothing else) into the four
// address bytes in text order, laid out in memory as sin_addr.s_addr wants them (network order),
// or returns BAD_IP_ADDR. A NUL character ends the text, as the end of the text does.
std::int32_t IPStrToAddr(std::string_view text);

// Reads the port text the way "%d" scans an int: white space skipped, an optional sign, decimal
// digits up to the first other character; the port is the low 16 bits of that number, so "-1"
// gives 65535. Refused (nullopt) when no digit follows the white space and sign, or when the
// number lies outside the range of a 32-bit signed integer.
std::optional<std::uint16_t> scanPortText(std::string_view text);

}  // namespace net
