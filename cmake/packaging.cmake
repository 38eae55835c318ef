# The packages, made by `cpack` in a build folder: a .deb on Linux (its dependencies named, so
# that `apt install ./kestova_*.deb` pulls them), a .zip on Windows (kestova.exe and a short
# guide in Chinese), a .tar.gz on macOS. Each holds kestova and the README, in Chinese (README.md,
# the one the guide and `kestova --help` name) and in English (README.en.md).
set(CPACK_PACKAGE_NAME kestova)
set(CPACK_PACKAGE_VENDOR Mobrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Alt+Q asks a vision model about the left half of the screen; the answer arrives in WeChat")
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The Linux build carries debug information for the tests; the package needs none.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kestova-${PROJECT_VERSION}-windows-x64)
  # NOTE: CRLF and a byte-order mark, so that every Notepad shows the Chinese text as UTF-8.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/usage-zh.txt
                 ${PROJECT_BINARY_DIR}/packaging/usage-zh.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/usage-zh.txt DESTINATION . RENAME "使用说明.txt")
  # The licence notes of what kestova.exe links in: libdeflate (MIT) as built from Debian's
  # source, or zlib (the zlib licence, from its header) where that source was missing.
  if(TARGET kestova_libdeflate)
    get_target_property(_license kestova_libdeflate KESTOVA_LICENSE_FILE)
    get_target_property(_version kestova_libdeflate KESTOVA_VERSION)
    file(READ ${_license} _text)
    set(KESTOVA_THIRD_PARTY_NOTES "libdeflate ${_version}（MIT 许可证 / MIT License），Debian 源码包 libdeflate\n\n${_text}")
  else()
    find_file(_zlib_h zlib.h REQUIRED)
    file(READ ${_zlib_h} _text)
    string(REGEX MATCH "Copyright \\(C\\) [^\n]*Jean-loup Gailly and Mark Adler.*madler@alumni.caltech.edu" _text "${_text}")
    set(KESTOVA_THIRD_PARTY_NOTES "zlib（zlib 许可证 / zlib License）\n\n  ${_text}\n")
  endif()
  # NOTE: NEWLINE_STYLE converts the template's lines only, not the text put into them.
  string(REPLACE "\n" "\r\n" KESTOVA_THIRD_PARTY_NOTES "${KESTOVA_THIRD_PARTY_NOTES}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/licenses-zh.txt
                 ${PROJECT_BINARY_DIR}/packaging/licenses-zh.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/licenses-zh.txt DESTINATION . RENAME "第三方许可.txt")
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/README.en.md DESTINATION .)
elseif(APPLE)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME kestova-${PROJECT_VERSION}-macos)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/README.en.md DESTINATION .)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Mobrel")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
 While it runs, Alt+Q captures the left half of the monitor under the pointer, sends it to a
 vision-language model behind an OpenAI-compatible endpoint and delivers the answer to the
 user's own WeChat through the iLink bot service. Needs an X11 session.")
  # The libraries come from dpkg-shlibdeps; HTTPS needs the CA certificates besides, which no
  # library names.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/README.en.md DESTINATION share/doc/kestova)
endif()
# The packages land in the build folder's packages/, where ./test.sh checks them.
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
