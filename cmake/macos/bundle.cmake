# RYX.app as the installer expects to find it and as Finder, Launch Services
# and Gatekeeper read it: Contents/Info.plist (the list the executable
# carries, plus the keys of a bundle: cmake/macos/infoplist.cmake), the
# executable, and beside it RYX-dist, the copy the installer installs into the
# browser's folders when it runs from the bundle.
#
# KIVO_MACOS_MINIMUM is the oldest macOS the build targets; scripts/macos-env
# holds the number and hands it to the compiler (its -target) and here.
set(KIVO_MACOS_MINIMUM "" CACHE STRING "Oldest macOS version the build targets (scripts/macos-env sets it)")
if(NOT KIVO_MACOS_MINIMUM MATCHES "^[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "KIVO_MACOS_MINIMUM must be the oldest macOS as <major>.<minor>, not '${KIVO_MACOS_MINIMUM}'")
endif()
# Launch Services compares CFBundleVersion as up to three numbers.
if(NOT versionString MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?$")
  message(WARNING "versionString '${versionString}' is not up to three numbers with dots, as macOS expects of "
                  "CFBundleVersion and CFBundleShortVersionString")
endif()

# Linking with room to spare after the load commands: codesign adds its
# LC_CODE_SIGNATURE there, and install_name_tool may lengthen a library path.
target_link_options(RYX PRIVATE -Wl,-headerpad_max_install_names)

set(_app ${PROJECT_BINARY_DIR}/RYX.app)
set(_plist ${PROJECT_SOURCE_DIR}/client/bootstrap/Info.plist)
set(_bundlePlist ${PROJECT_BINARY_DIR}/bundle/Info.plist)
add_custom_command(
  OUTPUT ${_bundlePlist}
  COMMAND ${CMAKE_COMMAND} -DIN=${_plist} -DOUT=${_bundlePlist} -DVERSION=${versionString}
          -DMINIMUM=${KIVO_MACOS_MINIMUM} -P ${CMAKE_CURRENT_LIST_DIR}/infoplist.cmake
  DEPENDS ${_plist} ${CMAKE_CURRENT_LIST_DIR}/infoplist.cmake
  COMMENT "Making the bundle's Info.plist")
add_custom_command(
  OUTPUT ${_app}/Contents/Info.plist ${_app}/Contents/MacOS/RYX ${_app}/Contents/MacOS/RYX-dist
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_app}/Contents/MacOS
  COMMAND ${CMAKE_COMMAND} -E copy ${_bundlePlist} ${_app}/Contents/Info.plist
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:RYX> ${_app}/Contents/MacOS/RYX
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:RYX> ${_app}/Contents/MacOS/RYX-dist
  DEPENDS RYX ${_bundlePlist}
  COMMENT "Laying out RYX.app")
add_custom_target(RYX_app ALL DEPENDS ${_app}/Contents/Info.plist ${_app}/Contents/MacOS/RYX
                  ${_app}/Contents/MacOS/RYX-dist)

# Crash reports name addresses; RYX.dSYM turns them into functions and lines.
# zig's linker writes each debug-map entry twice, and dsymutil warns about
# every second one: the warnings go to a file beside the bundle, not the
# build's output.
find_program(KIVO_DSYMUTIL dsymutil REQUIRED)
set(_dwarf ${PROJECT_BINARY_DIR}/RYX.dSYM/Contents/Resources/DWARF/RYX)
add_custom_command(
  OUTPUT ${_dwarf}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/RYX.dSYM
  COMMAND ${KIVO_DSYMUTIL} $<TARGET_FILE:RYX> -o ${PROJECT_BINARY_DIR}/RYX.dSYM
          2> ${PROJECT_BINARY_DIR}/dsymutil.log
  DEPENDS RYX
  COMMENT "Making RYX.dSYM")
add_custom_target(RYX_dSYM ALL DEPENDS ${_dwarf})
