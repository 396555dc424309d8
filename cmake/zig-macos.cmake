# Cross-build for macOS on x86-64 with zig's clang driver, which carries
# macOS's libc headers and libSystem stubs and builds libc++ itself.
# scripts/build-macos fetches zig and sets KIVO_ZIG before configuring.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)  # zig takes the version from -target

set(_zig ${CMAKE_CURRENT_LIST_DIR}/zig)
set(CMAKE_C_COMPILER ${_zig}/zig-cc)
set(CMAKE_CXX_COMPILER ${_zig}/zig-c++)
set(CMAKE_AR ${_zig}/zig-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${_zig}/zig-ranlib CACHE FILEPATH "" FORCE)

# Headers and libraries of the cross-build come from its own prefix (RE2
# built for macOS, header-only toml++ and nlohmann-json), never /usr.
set(KIVO_MACOS_PREFIX "" CACHE PATH "Prefix of the libraries built for macOS")
set(CMAKE_FIND_ROOT_PATH ${KIVO_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
