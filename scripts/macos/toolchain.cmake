# Configures the macOS build on Linux, for scripts/macos-check.sh only: Debian's clang-16 aimed at
# a macOS SDK that the developer names. It compiles; it does not link a working program.
#   KESTOVA_MACOS_SDK   the SDK folder (System/Library/Frameworks, usr/include, usr/lib)
#   KESTOVA_MACOS_DEPS  a folder with include/ and lib/ standing in for Homebrew's prefix
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 23.2)
if(NOT CMAKE_OSX_ARCHITECTURES)
  set(CMAKE_OSX_ARCHITECTURES arm64)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_OSX_ARCHITECTURES})
set(CMAKE_OSX_SYSROOT "$ENV{KESTOVA_MACOS_SDK}" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 14.0 CACHE STRING "")

set(_clang clang-16)
if(DEFINED ENV{KESTOVA_MACOS_CLANG})
  set(_clang $ENV{KESTOVA_MACOS_CLANG})
endif()
string(REPLACE "clang" "" _llvm_suffix ${_clang})
# Full paths: the language checks of CMake look a bare name up only for some languages.
find_program(KESTOVA_MACOS_CLANG_PATH ${_clang} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(KESTOVA_MACOS_CLANGXX_PATH clang++${_llvm_suffix} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_C_COMPILER ${KESTOVA_MACOS_CLANG_PATH})
set(CMAKE_CXX_COMPILER ${KESTOVA_MACOS_CLANGXX_PATH})
set(CMAKE_OBJCXX_COMPILER ${KESTOVA_MACOS_CLANGXX_PATH})
foreach(_tool AR:llvm-ar RANLIB:llvm-ranlib INSTALL_NAME_TOOL:llvm-install-name-tool)
  string(REPLACE ":" ";" _tool ${_tool})
  list(GET _tool 0 _var)
  list(GET _tool 1 _name)
  find_program(CMAKE_${_var} ${_name}${_llvm_suffix} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
endforeach()
foreach(_lang C CXX OBJCXX)
  set(CMAKE_${_lang}_COMPILER_TARGET ${CMAKE_OSX_ARCHITECTURES}-apple-macos14.0)
endforeach()

# Nothing is linked while configuring: the SDK stubs alone cannot make a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH "$ENV{KESTOVA_MACOS_SDK}" "$ENV{KESTOVA_MACOS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The host's pkg-config would answer with Linux's libraries.
set(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig ON)
