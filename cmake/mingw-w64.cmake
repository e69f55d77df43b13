# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix threads)
# and runs what it builds (tests, try_run) under wine.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQM_WINDOWS_PREFIX=DIR
#         [-DQM_WINDOWS_QT_PREFIX=QTDIR] ...
#
# DIR holds the Windows libraries and headers (scripts/windows_deps.sh makes
# it), QTDIR the static Qt for the window; they are the only places searched
# for them, so nothing from the Linux side (/usr/include, /usr/lib) ever
# reaches the Windows build. Qt's host tools (moc, uic, rcc) are Linux ones.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_qm_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_qm_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qm_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_qm_triplet}-windres)

# try_compile projects load this file again: hand the prefix on to them.
if(NOT QM_WINDOWS_PREFIX AND DEFINED ENV{QM_WINDOWS_PREFIX})
  set(QM_WINDOWS_PREFIX "$ENV{QM_WINDOWS_PREFIX}")
endif()
if(NOT QM_WINDOWS_QT_PREFIX AND DEFINED ENV{QM_WINDOWS_QT_PREFIX})
  set(QM_WINDOWS_QT_PREFIX "$ENV{QM_WINDOWS_QT_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_WINDOWS_PREFIX QM_WINDOWS_QT_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_qm_triplet})
if(QM_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${QM_WINDOWS_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${QM_WINDOWS_PREFIX}")
endif()
if(QM_WINDOWS_QT_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${QM_WINDOWS_QT_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${QM_WINDOWS_QT_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The prefix's headers are the Windows side's system headers (asio, json),
# as /usr/include is on Linux.
if(QM_WINDOWS_PREFIX)
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${QM_WINDOWS_PREFIX}/include")
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${QM_WINDOWS_PREFIX}/include")
endif()

# pkg-config looks in the prefix only.
if(QM_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${QM_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Windows 10 is the oldest target; asio reads this to pick its APIs.
add_compile_definitions(_WIN32_WINNT=0x0A00)

# The runtime libraries go into the executable so it needs no DLLs next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

find_program(QM_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QM_WINE}")
endif()

# OpenSSL in the prefix is static: FindOpenSSL then adds the Windows
# libraries it needs (crypt32, ws2_32).
set(OPENSSL_USE_STATIC_LIBS TRUE)
