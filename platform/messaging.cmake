# The messaging half of the platform kit: messages, applications, the roster and messengers on the session
# bus, threads and clocks.
target_sources(cogniflux_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/application.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/bus_name.cc
  ${CMAKE_CURRENT_LIST_DIR}/direct_line.cc
  ${CMAKE_CURRENT_LIST_DIR}/line_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/list.cc
  ${CMAKE_CURRENT_LIST_DIR}/message.cc
  ${CMAKE_CURRENT_LIST_DIR}/message_codec.cc
  ${CMAKE_CURRENT_LIST_DIR}/messenger.cc
  ${CMAKE_CURRENT_LIST_DIR}/os.cc
  ${CMAKE_CURRENT_LIST_DIR}/roster.cc
  ${CMAKE_CURRENT_LIST_DIR}/wire_format.cc)
