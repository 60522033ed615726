# Every package the build uses, found once for the whole tree. GoogleTest and
# Google Benchmark are needed only for the suites (BUILD_TESTING), the
# benchmarks only in the plain build; GTK + WebKitGTK are left out of the
# fuzz build, which has no window.

find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
# speech detection and noise suppression for voice activity
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
# the push-to-talk key while another window has the focus (XInput2 raw events)
pkg_check_modules(XINPUT REQUIRED IMPORTED_TARGET x11 xi)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
if(NOT KIVO_FUZZ)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
endif()

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  # the voice suites and figure programs play and record through it
  pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
  # the window suites read the page's text from the X selection (libx11-dev
  # comes with GTK's development files)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  if(KIVO_SANITIZE STREQUAL "")
    find_package(benchmark REQUIRED)
  endif()
endif()
