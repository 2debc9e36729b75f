# The storage half of the platform kit: the boot volume, its attribute catalogue, indexes and queries.
target_sources(cogniflux_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/boot_volume.cc
  ${CMAKE_CURRENT_LIST_DIR}/volume.cc
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.cc
  ${CMAKE_CURRENT_LIST_DIR}/catalogue_check.cc
  ${CMAKE_CURRENT_LIST_DIR}/fs_attr.cc
  ${CMAKE_CURRENT_LIST_DIR}/fs_index.cc
  ${CMAKE_CURRENT_LIST_DIR}/query.cc
  ${CMAKE_CURRENT_LIST_DIR}/entry.cc
  ${CMAKE_CURRENT_LIST_DIR}/attribute_transaction.cc
  ${CMAKE_CURRENT_LIST_DIR}/attribute_snapshot.cc)
