#pragma once
// The window's log as a list of lines, for tests that compare what the user reads.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "app/tform1.h"

using Lines = std::vector<std::string>;

// Every message ends its line, so a log that does not end with a line break is itself a fault.
inline Lines logLines(const TForm1& form) {
  const QString text = form.Memo1->toPlainText();
  if (text.isEmpty()) return {};
  EXPECT_TRUE(text.endsWith(QLatin1Char('\n'))) << "last line not ended: " << text.toStdString();
  QStringList parts = text.split(QLatin1Char('\n'));
  parts.removeLast();
  Lines lines;
  for (const QString& part : parts) lines.push_back(part.toStdString());
  return lines;
}
