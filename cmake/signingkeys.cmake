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

# Well-formed is not enough: 32 bytes that are not a point of the curve's
# prime-order group would make every signature fail. Checked with the build
# machine's libsodium when the build runs here (a cross-build relies on the
# same keys having been checked by a native configure).
function(kivo_check_signing_key_points keys)
  if(keys MATCHES "^[ \t]*$" OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  string(REPLACE "," ";" _items "${keys}")
  set(_list "")
  foreach(_item IN LISTS _items)
    string(STRIP "${_item}" _key)
    string(APPEND _list "\"${_key}\",")
  endforeach()
  set(_dir ${CMAKE_BINARY_DIR}/CMakeFiles/signing-key-points)
  file(WRITE ${_dir}/check.c "#include <sodium.h>
#include <stdio.h>
#include <string.h>
int main(void) {
  const char *keys[] = {${_list}};
  if (sodium_init() < 0) return 2;
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++) {
    unsigned char pk[32];
    size_t n = 0;
    if (sodium_base642bin(pk, sizeof pk, keys[i], strlen(keys[i]), NULL, &n, NULL,
                          sodium_base64_VARIANT_ORIGINAL) != 0 || n != 32 ||
        !crypto_core_ed25519_is_valid_point(pk)) {
      printf(\"%s\", keys[i]);
      return 1;
    }
  }
  return 0;
}
")
  try_run(_run _compiled ${_dir}/build SOURCES ${_dir}/check.c
          LINK_LIBRARIES PkgConfig::SODIUM
          COMPILE_OUTPUT_VARIABLE _compileOut RUN_OUTPUT_VARIABLE _bad)
  if(NOT _compiled)
    message(FATAL_ERROR "clientSigningKeys: cannot build the key check against libsodium:\n${_compileOut}")
  endif()
  if(NOT _run EQUAL 0)
    message(FATAL_ERROR "clientSigningKeys: ${_bad} is not an Ed25519 public key (not a point of the curve's "
                        "prime-order group): no signature could ever verify under it")
  endif()
endfunction()
