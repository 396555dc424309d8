if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

# A list of signing keys is refused at configure time unless every entry is
# the canonical base64 of exactly 32 bytes (44 characters, the last before
# "=" carrying no stray bits) and none repeats: a launcher must never be
# built with a key that no signature can match.
function(kivo_check_signing_keys keys)
  if(keys MATCHES "^[ \t]*$")
    return()
  endif()
  if(NOT keys MATCHES "^[A-Za-z0-9+/=, \t]*$")
    message(FATAL_ERROR "clientSigningKeys: '${keys}' holds characters that are neither base64 nor the comma "
                        "between keys")
  endif()
  if(keys MATCHES "(^|,)[ \t]*(,|$)")
    message(FATAL_ERROR "clientSigningKeys: an entry is empty ('${keys}'): keys are separated by single commas")
  endif()
  string(REPLACE "," ";" _items "${keys}")
  set(_seen "")
  set(_n 0)
  foreach(_item IN LISTS _items)
    math(EXPR _n "${_n} + 1")
    string(STRIP "${_item}" _key)
    if(NOT _key MATCHES "^[A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      set(_bad TRUE)
    else()
      string(LENGTH "${_key}" _len)
      if(NOT _len EQUAL 44)
        set(_bad TRUE)
      else()
        set(_bad FALSE)
      endif()
    endif()
    if(_bad)
      message(FATAL_ERROR "clientSigningKeys: entry ${_n} ('${_key}') is not an Ed25519 public key: each key must "
                          "be the base64 of exactly 32 bytes (44 characters ending in '='), keys separated by commas")
    endif()
    if(_key IN_LIST _seen)
      message(FATAL_ERROR "clientSigningKeys: entry ${_n} repeats the key ${_key}")
    endif()
    list(APPEND _seen "${_key}")
  endforeach()
endfunction()

# Run as a script (cmake -DclientSigningKeys=... -P signingkeys.cmake), it
# checks one list: the tests feed it malformed lists.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kivo_check_signing_keys("${clientSigningKeys}")
  message(STATUS "clientSigningKeys: usable")
endif()
