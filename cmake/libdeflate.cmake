# libdeflate for the Windows cross-build, compiled with mingw-w64 from Debian's source package
# (Debian has no mingw-w64 build of it), which scripts/packages.sh's fetch_libdeflate_source
# unpacks into build/sources/libdeflate; nothing of it is kept in this repository. Defines the
# static library kestova_libdeflate where the source is there; where it is not, says so in one
# line, and capture/ deflates with zlib.
set(KESTOVA_LIBDEFLATE_SOURCE ${PROJECT_SOURCE_DIR}/build/sources/libdeflate CACHE PATH
    "Debian's libdeflate source package, unpacked (the Windows build compiles it)")
set(_src ${KESTOVA_LIBDEFLATE_SOURCE})
if(EXISTS ${_src}/libdeflate.h AND EXISTS ${_src}/lib/deflate_compress.c AND EXISTS ${_src}/COPYING)
  file(STRINGS ${_src}/libdeflate.h _version REGEX "^#define LIBDEFLATE_VERSION_STRING")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" KESTOVA_LIBDEFLATE_VERSION "${_version}")
  # The compressor and the checksums: neither the decompressor nor the gzip and zlib wrappers.
  add_library(kestova_libdeflate STATIC ${_src}/lib/deflate_compress.c ${_src}/lib/adler32.c ${_src}/lib/crc32.c
    ${_src}/lib/utils.c ${_src}/lib/x86/cpu_features.c)
  target_include_directories(kestova_libdeflate SYSTEM PUBLIC ${_src})
  target_include_directories(kestova_libdeflate PRIVATE ${_src}/lib)
  # Debian's own build flags for the library (-O2, C99), without this project's warnings: the
  # code is Debian's, built as it is.
  set_target_properties(kestova_libdeflate PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
  target_compile_options(kestova_libdeflate PRIVATE -O2 -fomit-frame-pointer -w)
  # The .zip carries its licence (cmake/packaging.cmake).
  set_target_properties(kestova_libdeflate PROPERTIES KESTOVA_LICENSE_FILE ${_src}/COPYING
                        KESTOVA_VERSION ${KESTOVA_LIBDEFLATE_VERSION})
  message(STATUS "libdeflate: ${KESTOVA_LIBDEFLATE_VERSION} built from Debian's source in ${_src}")
else()
  message(STATUS "libdeflate: no source in ${_src} (scripts/packages.sh fetch_libdeflate_source fetches it); deflating with zlib")
endif()
unset(_src)
