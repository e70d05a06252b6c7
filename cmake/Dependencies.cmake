# Every external library is found once here; folders link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets DBus Network)

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-i18n icu-uc)
pkg_check_modules(RTAUDIO REQUIRED IMPORTED_TARGET rtaudio)
pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(RUBBERBAND REQUIRED IMPORTED_TARGET rubberband)
# Voice processing of the microphone: gain control, echo cancellation, noise suppression.
pkg_check_modules(WEBRTC_AUDIO_PROCESSING REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil libswscale)
# FFmpeg's headers without its libraries: VornakAE's FFmpegOnDemand loads them on first use.
add_library(Tessaro2::FFmpegHeaders INTERFACE IMPORTED)
set_target_properties(Tessaro2::FFmpegHeaders PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${FFMPEG_INCLUDE_DIRS}" INTERFACE_COMPILE_OPTIONS "${FFMPEG_CFLAGS_OTHER}")
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# Sign-in: tokens in the desktop's secret store; SHA-256 of the PKCE verifier.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
# Headers without their libraries: the platform layer's NetworkLibrariesOnDemand loads
# these on first use; GLib and its objects stay linked (glib is loaded at start anyway).
foreach(package CURL LIBSECRET LIBCRYPTO)
  add_library(Tessaro2::${package}Headers INTERFACE IMPORTED)
  set_target_properties(Tessaro2::${package}Headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${package}_INCLUDE_DIRS}" INTERFACE_COMPILE_OPTIONS "${${package}_CFLAGS_OTHER}")
endforeach()
pkg_check_modules(GOBJECT REQUIRED IMPORTED_TARGET gobject-2.0)
pkg_check_modules(GLESV1 REQUIRED IMPORTED_TARGET glesv1_cm)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)

find_library(MP3LAME_LIBRARY mp3lame REQUIRED)
add_library(Tessaro2::mp3lame UNKNOWN IMPORTED)
set_target_properties(Tessaro2::mp3lame PROPERTIES IMPORTED_LOCATION ${MP3LAME_LIBRARY})

if(TESSARO2_TESTS OR TESSARO2_BENCH)
  find_package(GTest REQUIRED)
endif()
# What only the tests use (Qt's test helpers; loopback HTTP and HTTPS servers): the
# application builds without them.
if(TESSARO2_TESTS)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib openssl)
endif()
if(TESSARO2_BENCH)
  find_package(benchmark REQUIRED)
endif()
