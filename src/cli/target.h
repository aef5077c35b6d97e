#pragma once
// The devices to talk to: as written on the command line (-H ADDR[:PORT]) or in a hosts file.

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace cli {

inline constexpr quint16 DEFAULT_PORT = 5001;

struct Target {
  QString host;  // a name or an IP literal, IPv6 without brackets
  quint16 port = DEFAULT_PORT;

  // How it is named in output: "127.0.0.1:5001", "localhost:5001", "[::1]:5001".
  QString name() const;
  bool operator==(const Target&) const = default;
};

// HOST, HOST:PORT, [IPv6]:PORT, [IPv6] or a bare IPv6 literal; the port 1-65535, 5001 when left
// out. Names are not resolved here. On a malformed target: nothing, and `error` says why.
std::optional<Target> parseTarget(const QString& text, QString& error);

// One target a line; blank lines and everything from '#' on are ignored. A file that cannot be
// read, holds no target or a malformed one gives nothing, and `error` names the file and line.
std::optional<std::vector<Target>> readHostsFile(const QString& path, QString& error);

}  // namespace cli
