# Build-time asset handling.
#
# velmora_assets(<target> SOURCE_DIR <dir> OUTPUT_DIR <dir> HEADER <file> NAMESPACE <ns>
#                HANDLES <HANDLE> <relative path> ...)
#   Copies each listed file into OUTPUT_DIR under a served name with a content hash after the
#   stem (styling/main.css -> main-3f9c2a1b.css) and generates HEADER with one
#   `shell::AssetHandle` per handle (its served URL under /assets/) and ASSET_MANIFEST, the only
#   names the shell will serve. A changed file gets a new name, so stale caches cannot serve it.
#
# velmora_embed(<target> FILE <file> SYMBOL <name> NAMESPACE <ns>)
#   Compiles FILE into <target> as `const std::span<const std::uint8_t> <ns>::<name>`.

# build_steps/ holds the scripts these rules run with `cmake -P` while the project builds.
set(VELMORA_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(velmora_assets target)
  cmake_parse_arguments(A "" "SOURCE_DIR;OUTPUT_DIR;HEADER;NAMESPACE" "HANDLES" ${ARGN})
  set(depends "")
  set(entries "")
  list(LENGTH A_HANDLES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET A_HANDLES ${i} handle)
    list(GET A_HANDLES ${j} path)
    list(APPEND depends "${A_SOURCE_DIR}/${path}")
    list(APPEND entries "${handle}=${path}")
  endforeach()
  string(REPLACE ";" "|" entries_arg "${entries}")
  add_custom_command(
    OUTPUT "${A_HEADER}"
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${A_SOURCE_DIR}" "-DOUTPUT_DIR=${A_OUTPUT_DIR}"
            "-DHEADER=${A_HEADER}" "-DNAMESPACE=${A_NAMESPACE}" "-DENTRIES=${entries_arg}"
            -P "${VELMORA_CMAKE_DIR}/build_steps/hash_assets.cmake"
    DEPENDS ${depends} "${VELMORA_CMAKE_DIR}/build_steps/hash_assets.cmake"
    COMMENT "Hashing and copying assets"
    VERBATIM)
  target_sources(${target} PRIVATE "${A_HEADER}")
  get_filename_component(header_dir "${A_HEADER}" DIRECTORY)
  target_include_directories(${target} PUBLIC "${header_dir}")
endfunction()

function(velmora_embed target)
  cmake_parse_arguments(E "" "FILE;SYMBOL;NAMESPACE" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${target}_${E_SYMBOL}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${E_FILE}" "-DOUTPUT=${out}" "-DSYMBOL=${E_SYMBOL}"
            "-DNAMESPACE=${E_NAMESPACE}" -P "${VELMORA_CMAKE_DIR}/build_steps/embed_file.cmake"
    DEPENDS "${E_FILE}" "${VELMORA_CMAKE_DIR}/build_steps/embed_file.cmake"
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
