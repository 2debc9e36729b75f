# Tests of the storage half of the platform kit (boot volume, attributes, indexes, queries, transactions).
cogniflux_test(NAME storage_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/volume_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_attr_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/query_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/attribute_transaction_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/catalogue_fault_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/catalogue_check_test.cc
  LIBS cogniflux_platform cogniflux_test_support
  LABELS platform)
find_package(SQLite3 REQUIRED)
target_link_libraries(storage_test PRIVATE SQLite::SQLite3)  # a second connection on a catalogue
