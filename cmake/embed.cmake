# cmake -DOUTPUT=FILE.cpp -DHEADER=web/x.h -DFUNCTION=name -DASSETS="URL|TYPE|FILE;..." -P embed.cmake
# Writes FILE.cpp defining `std::vector<web::Asset> FUNCTION()`: each FILE's bytes, built into the
# program, served at URL as TYPE. Bytes, not a string literal: nothing in a file can end it early.
set(body "")
set(list "")
set(index 0)
foreach(asset ${ASSETS})
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 url)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" bytes "${bytes}")
  string(APPEND body "constexpr char ASSET_${index}[] = {\n${bytes}};\n")
  string(APPEND list "      {\"${url}\", \"${type}; charset=utf-8\", std::string_view(ASSET_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Made by cmake/embed.cmake from the page's files; not edited by hand.
#include \"${HEADER}\"

namespace web {
namespace {
${body}
}  // namespace

std::vector<Asset> ${FUNCTION}() {
  return {
${list}  };
}

}  // namespace web
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
