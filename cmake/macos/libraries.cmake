# The libraries of the macOS build, under the names the modules link on
# Linux. HTTP and TLS come from the system's libcurl (linked against the stub
# libcurl.tbd: the toolchain has none), digests, UUIDs and stack walks from
# libSystem; RE2, toml++ and nlohmann-json come from the cross-build's own
# prefix (scripts/build-macos makes it), never from /usr.
if(NOT KIVO_MACOS_PREFIX OR NOT EXISTS ${KIVO_MACOS_PREFIX}/include)
  message(FATAL_ERROR "KIVO_MACOS_PREFIX must name the prefix scripts/build-macos makes")
endif()

add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KIVO_MACOS_PREFIX}/include
  INTERFACE_LINK_LIBRARIES ${CMAKE_CURRENT_LIST_DIR}/libcurl.tbd)

find_library(KIVO_RE2_LIBRARY NAMES libre2.a PATHS ${KIVO_MACOS_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
add_library(PkgConfig::RE2 STATIC IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES
  IMPORTED_LOCATION ${KIVO_RE2_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${KIVO_MACOS_PREFIX}/include
  INTERFACE_LINK_LIBRARIES Threads::Threads)

# Debian's pkg-config file selects toml++'s shared library, which does not
# exist here.
add_library(PkgConfig::TOMLPP INTERFACE IMPORTED)
set_target_properties(PkgConfig::TOMLPP PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KIVO_MACOS_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KIVO_MACOS_PREFIX}/include)

# Crash reports walk the stack by frame pointers (backtrace, the interrupted
# context's frame pointer), which the optimizer drops on this target unless
# told not to. -g leaves the debug map dsymutil makes RYX.dSYM from.
add_compile_options(-fno-omit-frame-pointer -g)
