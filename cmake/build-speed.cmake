# What makes the `make test` build quick on a 2-core machine, for GCC on Linux alone:
# - precompiled headers: GoogleTest, Asio, nlohmann-json and Qt are parsed once per group of
#   files that share compile options, not once per file;
# - unity builds: a target's files are compiled a few at a time as one, so that the templates
#   they share are instantiated and optimised once;
# - the tests' own files at -Og, GCC's level for code that is built more often than it is run;
#   what they test keeps the build type's options.
# GCC falls back to the plain headers when a precompiled one does not fit a file's options, where
# clang (the sanitizer and fuzz builds) stops; those builds and the Windows one compile every file
# on its own at their own level, and so also catch a file that leans on a header the precompiled
# set or a neighbour in its batch brought without including it.
option(CORVANE_PCH "Precompile the heavy headers (GCC on Linux)" ON)
option(CORVANE_UNITY "Unity builds and -Og for the tests' own files (GCC on Linux)" ON)
set(CORVANE_USE_PCH OFF)
set(CORVANE_TEST_COMPILE_OPTIONS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
  if(CORVANE_PCH)
    set(CORVANE_USE_PCH ON)
  endif()
  if(CORVANE_UNITY)
    set(CMAKE_UNITY_BUILD ON)
    if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
      set(CORVANE_TEST_COMPILE_OPTIONS -Og)
    endif()
  endif()
endif()

set(CORVANE_PCH_STD <algorithm> <array> <chrono> <cstdint> <functional> <memory> <optional>
    <span> <string> <string_view> <thread> <vector>)
set(CORVANE_PCH_ASIO <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/steady_timer.hpp>)
set(CORVANE_PCH_QT <QApplication> <QComboBox> <QLabel> <QLineEdit> <QMessageBox>
    <QPlainTextEdit> <QPushButton> <QString> <QStringList> <QTimer> <QWidget>)

# corvane_precompile(TARGET HEADER...): TARGET's files start from HEADERs precompiled.
function(corvane_precompile target)
  if(CORVANE_USE_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# corvane_reuse_precompiled(TARGET FROM): TARGET's files, whose options are FROM's, start from
# FROM's precompiled headers.
function(corvane_reuse_precompiled target from)
  if(CORVANE_USE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
