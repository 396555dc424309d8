# RYX.app as the installer expects to find it: the property list the
# executable also carries, the executable, and beside it RYX-dist, the copy the
# installer installs into the browser's folders when it runs from the bundle.
set(_app ${PROJECT_BINARY_DIR}/RYX.app)
set(_plist ${PROJECT_SOURCE_DIR}/client/bootstrap/Info.plist)
add_custom_command(
  OUTPUT ${_app}/Contents/Info.plist ${_app}/Contents/MacOS/RYX ${_app}/Contents/MacOS/RYX-dist
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_app}/Contents/MacOS
  COMMAND ${CMAKE_COMMAND} -E copy ${_plist} ${_app}/Contents/Info.plist
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:RYX> ${_app}/Contents/MacOS/RYX
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:RYX> ${_app}/Contents/MacOS/RYX-dist
  DEPENDS RYX ${_plist}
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
