# Link this to every target of the project: warnings are errors, and the tone math is single
# precision on purpose, so silent promotion to double is one of them.
add_library(velmora_warnings INTERFACE)
target_compile_options(velmora_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wdouble-promotion -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wnull-dereference
  -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wsuggest-override -Wduplicated-cond -Wlogical-op>)
# g++ 12 at -O3 (the release preset) reports libstdc++'s own std::string::append as overlapping
# memcpy (GCC bug 105329): a false alarm inside the library that would stop every release build.
target_compile_options(velmora_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
