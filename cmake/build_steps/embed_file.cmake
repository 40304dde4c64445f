# cmake -DINPUT=file -DOUTPUT=out.cpp -DSYMBOL=name -DNAMESPACE=ns -P embed_file.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the one long line so compilers and editors stay happy.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by the build. Do not edit.\n"
  "#include <cstdint>\n#include <span>\n\n"
  "namespace ${NAMESPACE} {\nnamespace {\n"
  "constexpr std::uint8_t DATA[${size} + 1] = {\n${bytes}\n0};\n}  // namespace\n\n"
  "extern const std::span<const std::uint8_t> ${SYMBOL};\n"
  "const std::span<const std::uint8_t> ${SYMBOL}{DATA, ${size}};\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
