#include "cli/target.h"

#include <QFile>
#include <QHostAddress>
#include <QUrl>

namespace cli {

QString Target::name() const {
  const bool ipv6 = host.contains(QLatin1Char(':'));
  return (ipv6 ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':') +
         QString::number(port);
}

std::optional<Target> parseTarget(const QString& text, QString& error) {
  const QString trimmed = text.trimmed();
  const auto fail = [&](const QString& why) {
    error = QStringLiteral("bad target \"%1\": %2").arg(text, why);
    return std::nullopt;
  };
  if (trimmed.isEmpty()) return fail(QStringLiteral("empty"));

  // A bare IPv6 literal carries colons of its own, so it cannot carry a port.
  if (QHostAddress bare; !trimmed.startsWith(QLatin1Char('[')) &&
                         trimmed.count(QLatin1Char(':')) > 1 && bare.setAddress(trimmed)) {
    if (bare.protocol() == QAbstractSocket::IPv6Protocol)
      return Target{bare.toString(), DEFAULT_PORT};
  }

  // The rest is the authority part of a URL: QUrl knows its syntax, brackets and port range.
  const QUrl url(QStringLiteral("tcp://") + trimmed, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() ||
      !url.path().isEmpty() || url.hasQuery() || url.hasFragment())
    return fail(QStringLiteral("want HOST, HOST:PORT or [IPv6]:PORT"));
  if (trimmed.endsWith(QLatin1Char(':')) || url.port() == 0)
    return fail(QStringLiteral("the port must be 1-65535"));
  const int port = url.port(DEFAULT_PORT);
  return Target{url.host(), static_cast<quint16>(port)};
}

std::optional<std::vector<Target>> readHostsFile(const QString& path, QString& error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    error = QStringLiteral("cannot read hosts file %1: %2").arg(path, file.errorString());
    return std::nullopt;
  }
  std::vector<Target> targets;
  int lineNumber = 0;
  while (!file.atEnd()) {
    ++lineNumber;
    QString line = QString::fromUtf8(file.readLine());
    if (const qsizetype comment = line.indexOf(QLatin1Char('#')); comment >= 0)
      line.truncate(comment);
    if (line.trimmed().isEmpty()) continue;
    QString why;
    const std::optional<Target> target = parseTarget(line.trimmed(), why);
    if (!target) {
      error = QStringLiteral("%1:%2: %3").arg(path).arg(lineNumber).arg(why);
      return std::nullopt;
    }
    targets.push_back(*target);
  }
  if (file.error() != QFileDevice::NoError) {
    error = QStringLiteral("cannot read hosts file %1: %2").arg(path, file.errorString());
    return std::nullopt;
  }
  if (targets.empty()) {
    error = QStringLiteral("hosts file %1 names no target").arg(path);
    return std::nullopt;
  }
  return targets;
}

}  // namespace cli
