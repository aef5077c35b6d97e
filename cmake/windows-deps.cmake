# The libraries of the Qt-free programs for the Windows cross build, and the tests' runner.
#
# Asio, Boost (the web layer's Beast and Boost.Asio), CLI11, nlohmann-json and {fmt} (in its
# header-only mode) are Debian's header-only
# packages, made for no system in particular; the cross compiler must not see the rest of the
# host's /usr/include, so each is offered through a folder that holds a link to it alone.
# GoogleTest is built from Debian's source tree (libgtest-dev) with the cross compiler. Tests run
# under Wine, in a Wine prefix inside the build folder (CMAKE_CROSSCOMPILING_EMULATOR).

set(CORVANE_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${CORVANE_WINDOWS_INCLUDE})
foreach(header asio.hpp asio boost CLI fmt nlohmann)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${header} ${CORVANE_WINDOWS_INCLUDE}/${header} SYMBOLIC)
endforeach()

set(ASIO_INCLUDE_DIR ${CORVANE_WINDOWS_INCLUDE})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${CORVANE_WINDOWS_INCLUDE})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${CORVANE_WINDOWS_INCLUDE})
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
target_include_directories(fmt::fmt-header-only SYSTEM INTERFACE ${CORVANE_WINDOWS_INCLUDE})
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)
# Debian's libfmt is built for Linux: here the compiled flavour is the header-only one.
add_library(fmt::fmt ALIAS fmt::fmt-header-only)
# Beast and Boost.Asio are header-only; Boost.Asio needs Windows Sockets, as Asio does.
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${CORVANE_WINDOWS_INCLUDE})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# Windows 10 and later; no min/max macros from windows.h, and only what its lean part declares.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio's reactor on select() rather than its completion port: the engines wait for readiness
# (async_wait), and on a completion port Asio waits for a listening socket's readiness with a
# zero-byte receive that a listening socket never completes, so the simulator would accept no
# one. The web layer's Boost.Asio the same way, so that both loops behave alike.
add_compile_definitions(ASIO_DISABLE_IOCP BOOST_ASIO_DISABLE_IOCP)

# GoogleTest from source, warnings of its own not ours to fix.
set(CORVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree (libgtest-dev)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${CORVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# It names its targets GTest::gtest and GTest::gtest_main itself, as find_package(GTest) does.

# Every test program runs under Wine, in a prefix of this build's own (made at the first run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wine)
