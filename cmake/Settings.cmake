# Build settings. The program reads no configuration at run time: these are fixed when it is built.
set(VELMORA_CATALOG_BASE_URL "https://localhost:8443" CACHE STRING "Base URL of the song catalog service")
set(VELMORA_CATALOG_DOMAIN "localhost" CACHE STRING "Domain name of the catalog site, shown in the views")
set(VELMORA_EXTRA_CA_FILE "" CACHE FILEPATH "Optional PEM certificate to trust besides the system's roots")
