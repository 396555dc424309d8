# cmake -DIN=<embedded Info.plist> -DOUT=<bundle Info.plist> -DVERSION=<version>
#       -DMINIMUM=<oldest macOS> -P infoplist.cmake
#
# The bundle's property list: every key of the list the executable carries in
# __TEXT,__info_plist, as it is, followed by the keys Finder, Launch Services
# and Gatekeeper read from a bundle: the executable's name, the version (both
# forms), the oldest macOS it runs on, and that RYX is an agent without a Dock
# icon or menu bar (it has no window).
foreach(_var IN ITEMS IN OUT VERSION MINIMUM)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    message(FATAL_ERROR "infoplist.cmake: ${_var} is not set")
  endif()
endforeach()

file(READ "${IN}" _plist)
set(_end "</dict>\n</plist>\n")
string(LENGTH "${_plist}" _length)
string(LENGTH "${_end}" _endLength)
math(EXPR _at "${_length} - ${_endLength}")
if(_at LESS 0)
  message(FATAL_ERROR "infoplist.cmake: ${IN} does not end with its dictionary")
endif()
string(SUBSTRING "${_plist}" ${_at} -1 _tail)
if(NOT _tail STREQUAL _end)
  message(FATAL_ERROR "infoplist.cmake: ${IN} does not end with its dictionary")
endif()
string(SUBSTRING "${_plist}" 0 ${_at} _head)

function(_xml_text out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
_xml_text(_version "${VERSION}")
_xml_text(_minimum "${MINIMUM}")

string(CONCAT _keys
  "\t<key>CFBundleExecutable</key>\n\t<string>RYX</string>\n"
  "\t<key>CFBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>\n"
  "\t<key>CFBundleShortVersionString</key>\n\t<string>${_version}</string>\n"
  "\t<key>CFBundleVersion</key>\n\t<string>${_version}</string>\n"
  "\t<key>LSMinimumSystemVersion</key>\n\t<string>${_minimum}</string>\n"
  "\t<key>LSUIElement</key>\n\t<true/>\n")
foreach(_key IN ITEMS CFBundleExecutable CFBundleInfoDictionaryVersion CFBundleShortVersionString CFBundleVersion
                      LSMinimumSystemVersion LSUIElement)
  string(FIND "${_head}" "<key>${_key}</key>" _found)
  if(NOT _found EQUAL -1)
    message(FATAL_ERROR "infoplist.cmake: ${IN} already has ${_key}, which the bundle's list sets")
  endif()
endforeach()

# Written only when it changes, so the bundle is not laid out again for
# nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${_head}${_keys}${_end}" @ONLY NEWLINE_STYLE UNIX)
