# Tests of the messaging half of the platform kit. The bus tests start a private dbus-daemon each.
cogniflux_test(NAME platform_messaging_test
  SOURCES bus_name_test.cc message_test.cc message_codec_test.cc os_test.cc
  LIBS cogniflux_platform
  LABELS platform)
