# The libraries of the macOS build, under the names the modules link on
# Linux. HTTP and TLS come from the system's libcurl (linked against the stub
# libcurl.tbd: the toolchain has none), digests, UUIDs and stack walks from
# libSystem; RE2, libsodium, toml++ and nlohmann-json come from the
# cross-build's own prefix (scripts/build-macos makes it), never from /usr.
if(NOT KIVO_MACOS_PREFIX OR NOT EXISTS ${KIVO_MACOS_PREFIX}/include)
  message(FATAL_ERROR "KIVO_MACOS_PREFIX must name the prefix scripts/build-macos makes")
endif()

add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KIVO_MACOS_PREFIX}/include
  INTERFACE_LINK_LIBRARIES ${CMAKE_CURRENT_LIST_DIR}/libcurl.tbd)

# The archives are named by the prefix, not found and cached: a new prefix
# (another version of anything in it) replaces the old one, which is deleted,
# and a cached path would still point into it.
function(kivo_macos_archive target file)
  set(_archive ${KIVO_MACOS_PREFIX}/lib/${file})
  if(NOT EXISTS ${_archive})
    message(FATAL_ERROR "${_archive} is missing: KIVO_MACOS_PREFIX must name the prefix scripts/build-macos makes")
  endif()
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${_archive}
    INTERFACE_INCLUDE_DIRECTORIES ${KIVO_MACOS_PREFIX}/include)
endfunction()

kivo_macos_archive(PkgConfig::RE2 libre2.a)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES Threads::Threads)

# Debian's libsodium, built static for macOS: the name pkg_check_modules
# gives it on Linux. It needs nothing beyond libSystem.
kivo_macos_archive(PkgConfig::SODIUM libsodium.a)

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
