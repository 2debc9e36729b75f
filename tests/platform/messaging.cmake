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

# The typed bus kit: values, descriptions and sandbox files without a bus, and typed objects on a private
# bus, called from this process and from a sandbox (bubblewrap) by typed_bus_peer.
add_executable(typed_bus_peer typed_bus_peer.cc)
target_link_libraries(typed_bus_peer PRIVATE PkgConfig::SYSTEMD)
set_target_properties(typed_bus_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

cogniflux_test(NAME platform_bus_value_test
  SOURCES bus_value_test.cc introspection_shape.cc
  LIBS cogniflux_platform cogniflux_test_support
  LABELS platform)
target_compile_definitions(platform_bus_value_test PRIVATE
  DBUS_API_XML="${COGNIFLUX_SOURCE_ROOT}/dist/org.cogniflux.Cogniflux1.xml")

cogniflux_test(NAME platform_bus_object_test
  SOURCES bus_object_test.cc introspection_shape.cc
  LIBS cogniflux_platform cogniflux_test_support PkgConfig::SYSTEMD
  LABELS platform)
target_compile_definitions(platform_bus_object_test PRIVATE
  TYPED_BUS_PEER="$<TARGET_FILE:typed_bus_peer>"
  EXAMPLE_INTERFACE_XML="${CMAKE_CURRENT_SOURCE_DIR}/data/example1.xml")
add_dependencies(platform_bus_object_test typed_bus_peer)

cogniflux_test(NAME platform_bus_proxy_test
  SOURCES bus_proxy_test.cc
  LIBS cogniflux_platform cogniflux_test_support
  LABELS platform)

# gdbus-codegen (libglib2.0-dev-bin) must accept the interface file as it is shipped.
find_program(GDBUS_CODEGEN gdbus-codegen)
if(GDBUS_CODEGEN)
  add_test(NAME dbus_api_xml_codegen
    COMMAND ${GDBUS_CODEGEN} --interface-info-body --output ${CMAKE_CURRENT_BINARY_DIR}/cogniflux1-info.c
            ${COGNIFLUX_SOURCE_ROOT}/dist/org.cogniflux.Cogniflux1.xml)
else()
  add_test(NAME dbus_api_xml_codegen
    COMMAND ${CMAKE_COMMAND} -E echo "gdbus-codegen is missing: scripts/install-deps.sh installs it")
  set_tests_properties(dbus_api_xml_codegen PROPERTIES WILL_FAIL TRUE)
endif()
set_tests_properties(dbus_api_xml_codegen PROPERTIES LABELS platform)

# The server's typed interface as protocol/ describes it, against dist/org.cogniflux.Cogniflux1.xml.
cogniflux_test(NAME platform_cogniflux1_interface_test
  SOURCES cogniflux1_interface_test.cc introspection_shape.cc
  LIBS cogniflux_protocol cogniflux_platform cogniflux_test_support PkgConfig::SYSTEMD
  LABELS platform)
target_compile_definitions(platform_cogniflux1_interface_test PRIVATE
  DBUS_API_XML="${COGNIFLUX_SOURCE_ROOT}/dist/org.cogniflux.Cogniflux1.xml")
