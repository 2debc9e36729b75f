# Tests of the messaging half of the platform kit. The bus tests start a private dbus-daemon each.
cogniflux_test(NAME platform_messaging_test
  SOURCES bus_name_test.cc line_format_test.cc message_test.cc message_codec_test.cc os_test.cc
          sanitizer_build_test.cc
  LIBS cogniflux_platform
  LABELS platform)
set_property(SOURCE sanitizer_build_test.cc APPEND PROPERTY COMPILE_DEFINITIONS
             COGNIFLUX_CONFIGURED_ASAN=$<BOOL:$<OR:$<BOOL:${COGNIFLUX_ASAN}>,$<BOOL:${COGNIFLUX_FUZZ}>>>
             COGNIFLUX_CONFIGURED_TSAN=$<BOOL:${COGNIFLUX_TSAN}>)

find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# A second application for the roster tests, run as a child process.
add_executable(messaging_peer messaging_peer.cc)
target_link_libraries(messaging_peer PRIVATE cogniflux_platform)
set_target_properties(messaging_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

cogniflux_test(NAME platform_bus_test
  SOURCES messaging_bus_test.cc roster_test.cc
  LIBS cogniflux_platform cogniflux_test_support PkgConfig::SYSTEMD
  LABELS platform)
target_compile_definitions(platform_bus_test PRIVATE MESSAGING_PEER="$<TARGET_FILE:messaging_peer>")
add_dependencies(platform_bus_test messaging_peer)

# The per-thread connections and their pool, on a private bus.
cogniflux_test(NAME platform_bus_connection_test
  SOURCES bus_connection_test.cc
  LIBS cogniflux_platform cogniflux_test_support PkgConfig::SYSTEMD
  LABELS platform)

# Direct lines over socket pairs, and lines handed out through a private bus.
cogniflux_test(NAME platform_direct_line_test
  SOURCES direct_line_test.cc
  LIBS cogniflux_platform cogniflux_test_support PkgConfig::SYSTEMD
  LABELS platform)
