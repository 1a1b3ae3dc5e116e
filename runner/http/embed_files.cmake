# Writes a C++ source that holds the given files as byte arrays in a table of
# stored names, so that the program serves them from its own executable.
# Called as: cmake -DOUTPUT=<file.cpp> -DROOT=<folder> -DSTORED_PREFIX=<name>
#            -DFILES=<path;path...> -P embed_files.cmake
# Each file is stored as "<STORED_PREFIX>/<its base name>": the stored folder
# is flat, whatever subfolders the sources sit in.

set(entries "")
set(arrays "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line per 32 bytes keeps the generated file readable by tools.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(16) const unsigned char file${index}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${STORED_PREFIX}/${name}\", file${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from ${ROOT} by embed_files.cmake; do not edit.
#include \"http/embedded_files.h\"

namespace zorvin {
namespace {

${arrays}
}  // namespace

const embeddedFile embeddedFiles[] = {
${entries}    {nullptr, nullptr, 0},
};

}  // namespace zorvin
")

# Rewrite only on change, so that an unchanged folder does not recompile.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
