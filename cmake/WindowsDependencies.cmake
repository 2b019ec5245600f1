# The Windows build's libraries, from the prefixes that scripts/windows-deps.sh builds
# (passed in CMAKE_PREFIX_PATH). They get the target names that the Linux build takes
# from pkg-config and CMake's modules, so the rest of the build is the same for both.

# Windows 10 is the oldest system the program runs on; wide-character API throughout.
target_compile_definitions(mirevo_options INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# The compiler's own run-time libraries go into each program, so the program folder
# holds only the Connector/C library beside the executable.
target_link_options(mirevo_options INTERFACE -static)

# mirevo_windows_library(NAME TARGET ...): finds NAME's header and library (cache
# variables MIREVO_<NAME>_INCLUDE, _LIBRARY and, for a DLL, _DLL) and makes TARGET.
function(mirevo_windows_library name target)
  cmake_parse_arguments(ARG "" "HEADER;HEADER_SUFFIX;DLL" "NAMES;DEFINES;LINK" ${ARGN})
  set(var MIREVO_${name})
  find_path(${var}_INCLUDE ${ARG_HEADER} PATH_SUFFIXES ${ARG_HEADER_SUFFIX} REQUIRED)
  find_library(${var}_LIBRARY NAMES ${ARG_NAMES} PATH_SUFFIXES lib/mariadb REQUIRED)
  if(ARG_DLL)
    find_file(${var}_DLL ${ARG_DLL} PATH_SUFFIXES bin lib lib/mariadb REQUIRED)
    add_library(${target} SHARED IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_IMPLIB ${${var}_LIBRARY}
                                               IMPORTED_LOCATION ${${var}_DLL})
  else()
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${var}_LIBRARY})
  endif()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${${var}_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

find_library(MIREVO_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(MIREVO_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${MIREVO_ZLIB_STATIC}
                                            INTERFACE_INCLUDE_DIRECTORIES ${MIREVO_ZLIB_INCLUDE})

# MariaDB Connector/C is under the LGPL: it stays a DLL of its own beside the program.
mirevo_windows_library(MARIADB PkgConfig::MARIADB HEADER mysql.h HEADER_SUFFIX mariadb
  NAMES liblibmariadb.dll.a libmariadb.dll.a DLL libmariadb.dll)
mirevo_windows_library(LIBZIP PkgConfig::LIBZIP HEADER zip.h NAMES libzip.a DEFINES ZIP_STATIC
  LINK ZLIB::ZLIB advapi32)
mirevo_windows_library(SODIUM PkgConfig::SODIUM HEADER sodium.h NAMES libsodium.a DEFINES SODIUM_STATIC
  LINK advapi32)
mirevo_windows_library(CURL CURL::libcurl HEADER curl/curl.h NAMES libcurl.a DEFINES CURL_STATICLIB
  LINK ZLIB::ZLIB ws2_32 crypt32 secur32 advapi32 bcrypt)
mirevo_windows_library(OPENSSL_CRYPTO OpenSSL::Crypto HEADER openssl/evp.h NAMES libcrypto.a
  LINK ws2_32 crypt32 user32 advapi32 bcrypt)
mirevo_windows_library(OPENSSL_SSL OpenSSL::SSL HEADER openssl/ssl.h NAMES libssl.a
  LINK OpenSSL::Crypto)

# libdeflate, static; without it the archives are compressed by zlib (see CMakeLists.txt).
find_path(MIREVO_LIBDEFLATE_INCLUDE libdeflate.h)
find_library(MIREVO_LIBDEFLATE_LIBRARY NAMES libdeflate.a)
if(MIREVO_LIBDEFLATE_INCLUDE AND MIREVO_LIBDEFLATE_LIBRARY)
  add_library(PkgConfig::LIBDEFLATE STATIC IMPORTED GLOBAL)
  set_target_properties(PkgConfig::LIBDEFLATE PROPERTIES
    IMPORTED_LOCATION ${MIREVO_LIBDEFLATE_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${MIREVO_LIBDEFLATE_INCLUDE})
endif()

# GoogleTest comes from its own package files in its prefix (find_package(GTest)).

# Every program of the build lands in one folder with the Connector/C library beside it,
# as in a program folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
file(COPY ${MIREVO_MARIADB_DLL} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
