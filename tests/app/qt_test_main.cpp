// Widget tests run on Qt's offscreen platform, inside the tester's application object.
#include <gtest/gtest.h>

#include <QtGlobal>

#include "vcl/application.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  vcl::TApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
