# The messaging half of the platform kit: messages, applications, the roster and messengers on the session
# bus, threads and clocks; and the typed bus kit beside the envelope: objects served from descriptions, their
# calls answered at once or later from another thread, values, properties, signals and who calls; and the
# calling side, a proxy that calls typed objects and watches their signals.
target_sources(cogniflux_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/application.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_call.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_caller.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_interface.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_loop.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_name.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_object.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_proxy.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_value.cc
  ${CMAKE_CURRENT_LIST_DIR}/direct_line.cc
  ${CMAKE_CURRENT_LIST_DIR}/line_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/list.cc
  ${CMAKE_CURRENT_LIST_DIR}/mapped_bytes.cc
  ${CMAKE_CURRENT_LIST_DIR}/message.cc
  ${CMAKE_CURRENT_LIST_DIR}/message_codec.cc
  ${CMAKE_CURRENT_LIST_DIR}/messenger.cc
  ${CMAKE_CURRENT_LIST_DIR}/os.cc
  ${CMAKE_CURRENT_LIST_DIR}/roster.cc
  ${CMAKE_CURRENT_LIST_DIR}/wire_format.cc)
