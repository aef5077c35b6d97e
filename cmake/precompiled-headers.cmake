# Precompiled headers: GoogleTest, Asio, nlohmann-json and Qt are parsed once per group of files
# that share compile options, not once per file; most of a test file's compile time went to them.
# GCC on Linux alone (the `make test` build): GCC falls back to the plain headers when a
# precompiled one does not fit a file's options, where clang (the sanitizer and fuzz builds)
# stops; those builds and the Windows one compile every file on its own, and so also catch a
# file that leans on a header the precompiled set brought without including it.
option(CORVANE_PCH "Precompile the heavy headers (GCC on Linux)" ON)
set(CORVANE_USE_PCH OFF)
if(CORVANE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
  set(CORVANE_USE_PCH ON)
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
