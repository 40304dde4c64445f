# Build settings. The program reads no configuration at run time: these are fixed when it is built.
set(VELMORA_CATALOG_BASE_URL "https://localhost:8443" CACHE STRING "Base URL of the song catalog service")
set(VELMORA_CATALOG_DOMAIN "localhost" CACHE STRING "Domain name of the catalog site, shown in the views")
set(VELMORA_EXTRA_CA_FILE "" CACHE FILEPATH "Optional PEM certificate to trust besides the system's roots")

# The default catalog is the bundled local one (tools/catalog-server), whose certificate authority
# the build makes when VELMORA_LOCAL_CATALOG is on; another catalog is trusted through the system's
# roots, plus the extra CA if given.
set(VELMORA_BUNDLED_CATALOG_URL "https://localhost:8443")

# Makes the header of settings, generated/build_settings.hpp, and the target that keeps it current.
function(velmora_settings_header)
  set(ca_file "${VELMORA_EXTRA_CA_FILE}")
  set(ca_target "")
  # Only a build with the local catalog trusts its CA implicitly; an installed program trusts an
  # extra CA only when one is named.
  if(NOT ca_file AND VELMORA_LOCAL_CATALOG
     AND VELMORA_CATALOG_BASE_URL STREQUAL VELMORA_BUNDLED_CATALOG_URL)
    set(ca_file "${VELMORA_LOCAL_CA_FILE}")
    set(ca_target velmora_catalog_certificates)
  endif()
  set(out "${CMAKE_BINARY_DIR}/generated/build_settings.hpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DBASE_URL=${VELMORA_CATALOG_BASE_URL}"
            "-DDOMAIN=${VELMORA_CATALOG_DOMAIN}" "-DCA_FILE=${ca_file}" "-DOUT=${out}"
            -P "${PROJECT_SOURCE_DIR}/cmake/WriteSettings.cmake"
    DEPENDS "${PROJECT_SOURCE_DIR}/cmake/WriteSettings.cmake" ${ca_file}
    COMMENT "Writing the build settings")
  add_custom_target(velmora_settings DEPENDS "${out}")
  if(ca_target)
    add_dependencies(velmora_settings ${ca_target})
  endif()
  set(VELMORA_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated" PARENT_SCOPE)
endfunction()
