# Warnings, hardening and sanitizers, shared by every target through quorvel_settings.
option(QUORVEL_WERROR "Treat warnings as errors" OFF)
option(ENABLE_SANITIZER_ADDRESS "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ENABLE_SANITIZER_THREAD "Build with ThreadSanitizer" OFF)

if(ENABLE_SANITIZER_ADDRESS AND ENABLE_SANITIZER_THREAD)
  message(FATAL_ERROR "AddressSanitizer and ThreadSanitizer cannot be combined")
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(quorvel_settings INTERFACE)
target_compile_options(quorvel_settings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                                  -Wcast-align -Wunused -Woverloaded-virtual)
if(QUORVEL_WERROR)
  target_compile_options(quorvel_settings INTERFACE -Werror)
endif()
target_compile_definitions(quorvel_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

if(ENABLE_SANITIZER_ADDRESS)
  target_compile_options(quorvel_settings INTERFACE -fsanitize=address,undefined
                                                    -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(quorvel_settings INTERFACE -fsanitize=address,undefined)
endif()
if(ENABLE_SANITIZER_THREAD)
  target_compile_options(quorvel_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(quorvel_settings INTERFACE -fsanitize=thread)
  # One set of options for every test and every process it starts (daemons, emulators, back
  # ends): suppressions for libraries not built with ThreadSanitizer. No log_path: with it, TSan
  # drops LD_PRELOAD, and the USB emulator's preload with it.
  set(QUORVEL_TSAN_OPTIONS
      "suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp:second_deadlock_stack=1")
  set(QUORVEL_TSAN_ENV "TSAN_OPTIONS=${QUORVEL_TSAN_OPTIONS}")
  # Not under ThreadSanitizer: the tests whose daemon runs under umockdev's preload. The preload
  # opens, inspects and closes descriptors behind TSan's back, and TSan then reports the next use
  # of a reused descriptor number (a directory closed while writing "quorvel.conf") as a race
  # with the preload's fstat in another thread, which the suppressions file does not silence.
  # The same tests run under ASan+UBSan, and every module test under the preload (USB layer,
  # peripherals, discovery) runs under TSan. The one list: scripts/test hands it to ctest -E, and
  # reads the options above for the processes it starts otherwise, both from the build tree.
  set(QUORVEL_TSAN_EXCLUDED
      "^(EndToEnd\\.|ConfigEndToEnd\\.|FirstDay\\.|PrinterEdge\\.|PrinterStatusEdge\\.|KickDrawer\\.|Wiring/KickDrawerPolarity\\.|Settings/KickDrawerUnset\\.|DevicesEndToEnd\\.|DoctorEndToEnd\\.|BoxStatusEndToEnd\\.|Demo\\.|BrokerInput\\.|BrokerLimits\\.|reliability\\.broker_alarm|Daemon/AllowListFile\\.|AllowEndToEnd\\.|soak\\.|UnderSystemd\\.)")
  file(WRITE "${PROJECT_BINARY_DIR}/tsan-options.txt" "${QUORVEL_TSAN_OPTIONS}\n")
  file(WRITE "${PROJECT_BINARY_DIR}/tsan-excluded.txt" "${QUORVEL_TSAN_EXCLUDED}\n")
endif()

# Link-time optimisation in the builds that ship: Release (scripts/bench), RelWithDebInfo (the
# package and the cross builds). The whole program is optimised at once, so code the daemon never
# calls is dropped and the one copy of a template instance is kept; Debug and the sanitizer builds
# stay as they are (quick links, exact stack traces).
option(QUORVEL_LTO "Link-time optimisation in Release and RelWithDebInfo builds" ON)
if(QUORVEL_LTO AND NOT ENABLE_SANITIZER_ADDRESS AND NOT ENABLE_SANITIZER_THREAD)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT quorvel_ipo OUTPUT quorvel_ipo_why LANGUAGES C CXX)
  if(quorvel_ipo)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELWITHDEBINFO ON)
  else()
    message(STATUS "No link-time optimisation: ${quorvel_ipo_why}")
  endif()
endif()
